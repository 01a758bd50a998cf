/*
 * Registers the QMProxy record class: its eleven fields on top of QMSSHBaseInfo's, and a factory
 * that makes a profile with a new proxy_id. initWithDictionary and copyWithZone both build through
 * this class information. copyWithZone then gives the copy its own new proxy_id, so it never
 * carries its source's identifier.
 */
#include "profiles/qm_proxy.h"

#include <array>

#include "platform/model/uuid.h"

namespace moletrail {

namespace {

constexpr std::array<PropertyDeclaration, 11> kProperties{{
    {"proxy_id"},
    {"lan_share"},
    {"forward_port"},
    {"proxy_command"},
    {"proxy_command_type"},
    {"proxy_command_host"},
    {"proxy_command_port"},
    {"proxy_command_auth"},
    {"proxy_command_username"},
    {"proxy_command_password"},
    {"privatekey_path"},
}};

}  // namespace

QMProxy::QMProxy() : QMSSHBaseInfo(recordClassInfo()) {
    setProxy_id(newUUIDString());
}

const RecordClass& QMProxy::recordClassInfo() {
    static const RecordClass info("QMProxy", &QMSSHBaseInfo::recordClassInfo(), kProperties,
                                  [] { return std::unique_ptr<Record>(new QMProxy()); });
    return info;
}

std::unique_ptr<QMProxy> QMProxy::initWithDictionary(const Dictionary& dictionary) {
    return recordCast<QMProxy>(build(recordClassInfo(), dictionary));
}

std::unique_ptr<QMProxy> QMProxy::copyWithZone() const {
    auto copied = recordCast<QMProxy>(build(recordClassInfo(), dictionaryValue()));
    // Done after the build, since the copied dictionary carries the source's proxy_id.
    copied->setProxy_id(newUUIDString());
    return copied;
}

}  // namespace moletrail
