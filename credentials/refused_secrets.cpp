/*
 * Keeps, for each profile, a file in the runtime directory named after the MD5 text of the profile
 * id, with one refused digest per line. Reading takes at most 64 KiB. Both changes take the file's
 * lock, reread the record under it, and replace the file atomically with mode 0600, so two
 * programs changing it at once do not overwrite each other.
 */
#include "credentials/refused_secrets.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "credentials/login_report.h"
#include "handover/text_encodings.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/system/atomic_file.h"
#include "platform/system/home.h"
#include "platform/system/regular_file.h"
#include "platform/system/runtime_directory.h"

namespace moletrail {

std::string refusedPath(const std::string& profileId) {
    std::string problem;
    const auto directory = runtimeDirectory(problem);
    // The reason in problem is dropped; callers only see "".
    if (!directory) return "";
    return joinPath(*directory, "refused-" + *md5Text(profileId));
}

std::string readRefused(const std::string& profileId) {
    const std::string path = refusedPath(profileId);
    const auto content = path.empty() ? std::nullopt : readWholeFile(path, 64 * 1024);
    // A missing, unreadable or oversized record all read as no refusals.
    if (!content || content->status != ReadStatus::kRead) return "";
    return std::string(textOf(content->bytes));
}

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    // A final newline adds no empty line: "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps the
    // empty middle line.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

bool addRefusedDigest(const std::string& profileId, const std::string& digest, std::size_t kept) {
    const std::string path = refusedPath(profileId);
    if (path.empty()) return false;
    const FileLock lock(path, true);
    if (!lock.held()) return false;
    std::vector<std::string> lines = linesOf(readRefused(profileId));
    lines.push_back(digest);
    // Only the newest `kept` digests stay: with kept 3, four lines lose the first; with kept 0,
    // all go.
    if (lines.size() > kept) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(kept));
    std::string content;
    for (const auto& line : lines) content += line + "\n";
    return replaceFileAtomically(path, content, 0600);
}

bool liftRefusal(const std::string& profileId, std::string_view secret) {
    const std::string path = refusedPath(profileId);
    // Without a runtime directory no refusal can be stored, so none can remain.
    if (path.empty()) return true;
    const FileLock lock(path, true);
    if (!lock.held()) return false;
    const std::string kept = readRefused(profileId);
    std::string content;
    bool lifted = false;
    for (std::size_t start = 0; start < kept.size();) {
        auto end = kept.find('\n', start);
        if (end == std::string::npos) end = kept.size();
        const std::string line = kept.substr(start, end - start);
        start = end + 1;
        if (isRefusedSecret(line, secret)) {
            lifted = true;
        } else {
            content += line + "\n";
        }
    }
    // The file is rewritten only when a line was dropped.
    return !lifted || replaceFileAtomically(path, content, 0600);
}

}  // namespace moletrail
