// The keyed-archive reader on any bytes, as a stored profile list.
#include "keys/qm_ssh_private_key.h"
#include "platform/model/keyed_archive.h"
#include "profiles/qm_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moletrail;
    const RecordClass* allowed[] = {&QMProxy::recordClassInfo(),
                                    &QMSSHPrivateKey::recordClassInfo()};
    unarchiveRecordList(std::span(data, size), allowed);
    unarchiveRecord(std::span(data, size), allowed);
    return 0;
}
