#include "app/system_proxy_keeper.h"

#include "platform/model/preference_store.h"
#include "platform/system/atomic_file.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/log.h"
#include "platform/system/own_directory.h"
#include "platform/system/runtime_directory.h"

namespace moletrail::app {

namespace {

constexpr std::size_t kMaxJournalSize = 1u << 20;
constexpr std::chrono::milliseconds kFinishBound{4000};

std::string journalDirectory() {
    return joinPath(stateHome(), "moletrail");
}

std::string journalPath() {
    return joinPath(journalDirectory(), "system-proxy.json");
}

// The journal on disk: none when there is none. A damaged one is moved
// aside (to .damaged, for the person to look at), with the reason, so that
// it neither passes in silence nor blocks every later run.
std::optional<Journal> journalOnDisk(std::string& problem) {
    const auto content = readWholeFile(journalPath(), kMaxJournalSize);
    if (!content) return std::nullopt;
    if (content->status == ReadStatus::kRead) {
        if (auto journal = readJournal(std::string(content->bytes.begin(), content->bytes.end()))) {
            return journal;
        }
    }
    // Moved aside over an older damaged one: the newest is the one to read,
    // and a journal left in place would hold the desktop for good.
    const std::string aside = journalPath() + ".damaged";
    const bool kept = content->status == ReadStatus::kRead &&
                      replaceFileAtomically(
                          aside, std::string(content->bytes.begin(), content->bytes.end()), 0600);
    removeFile(journalPath());
    problem = "the journal " + journalPath() + " is damaged; the proxy settings it recorded " +
              "cannot be put back" + (kept ? " (it was moved to " + aside + ")" : "");
    return std::nullopt;
}

// The auto-config file we write; a journal names no other file to remove.
std::optional<std::string> pacFilePath() {
    std::string problem;
    const auto directory = runtimeDirectory(problem);
    if (!directory) return std::nullopt;
    return joinPath(*directory, "proxy.pac");
}

bool removeJournal(const Journal& journal) {
    if (!journal.pacFile.empty() && journal.pacFile == pacFilePath()) {
        removeFile(journal.pacFile);
    }
    return !removeFile(journalPath()).has_value();
}

// A file:// URL of an absolute path, with what is not plain in a path
// percent-encoded.
std::string fileUrl(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string url = "file://";
    for (const unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' || c == '_' ||
                           c == '~';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

}  // namespace

SystemProxyChoice storedSystemProxyChoice() {
    SystemProxyChoice choice;
    const PreferenceStore& store = standardPreferences();
    if (const auto mode = store.objectForKey("system_proxy"); mode && mode->asText()) {
        choice.mode = systemProxyMode(*mode->asText()).value_or(SystemProxyMode::kOff);
    }
    if (const auto domains = store.objectForKey("pac_domains"); domains && domains->asArray()) {
        for (const auto& domain : *domains->asArray()) {
            if (domain.asText()) choice.pacDomains.push_back(*domain.asText());
        }
    }
    return choice;
}

bool systemProxyJournalExists() {
    return readWholeFile(journalPath(), kMaxJournalSize).has_value();
}

void restoreSystemProxy(DesktopProxy& desktop,
                        std::function<void(std::optional<std::string>)> done) {
    std::string damage;
    auto journal = journalOnDisk(damage);
    if (!journal) {
        done(damage.empty() ? std::nullopt : std::optional<std::string>(damage));
        return;
    }
    // What this program never writes is never written back (a journal edited
    // by hand could name any setting): said once, and gone from the journal.
    const auto foreign = dropForeignEntries(*journal);
    for (const auto& reason : foreign) {
        logLine("An entry of the journal " + journalPath() + " is dropped: " + reason);
    }
    if (!foreign.empty()) replaceFileAtomically(journalPath(), journalText(*journal), 0600);
    const RestorePlan plan =
        restorePlan(*journal, [&](const std::string& key) { return desktop.read(key); });
    for (const auto& key : plan.leftAlone) {
        logLine("The proxy setting " + key + " was changed by hand; it is left as it is");
    }
    desktop.write(plan.writes, [&desktop, writes = plan.writes, journal = *journal,
                                done = std::move(done)](std::optional<std::string> problem) {
        // A setting the desktop does not take back is said once and left:
        // trying it at every change of state would never end, and would
        // keep the proxy from being set again.
        for (const auto& setting : problem ? writes : std::vector<ProxySetting>{}) {
            if (desktop.read(setting.key) == setting.value) continue;
            logLine("The proxy setting " + setting.key + " cannot be put back (" + *problem +
                    "); it is left as it is");
        }
        if (!removeJournal(journal)) {
            done("the journal " + journalPath() + " cannot be removed");
            return;
        }
        done(std::nullopt);
    });
}

SystemProxyKeeper::SystemProxyKeeper(Opener open) : open_(std::move(open)) {}

DesktopProxy* SystemProxyKeeper::desktop() {
    if (!openTried_) {
        openTried_ = true;
        std::string problem;
        desktop_ = open_(problem);
        if (!desktop_) logLine("The desktop's proxy settings cannot be changed: " + problem);
    }
    return desktop_.get();
}

void SystemProxyKeeper::start() {
    choice_ = storedSystemProxyChoice();
    holding_ = leftByEarlierRun_ = systemProxyJournalExists();
    if (holding_) logLine("Proxy settings left set by an earlier run are put back");
    settle();
}

void SystemProxyKeeper::follow(const TunnelStatus& status) {
    connected_ = status.state == TunnelState::kConnected;
    port_ = status.port;
    restoreFailed_ = false;
    settle();
}

void SystemProxyKeeper::settingsChanged() {
    const SystemProxyChoice before = choice_;
    choice_ = storedSystemProxyChoice();
    if (choice_.mode != before.mode) {
        logLine(std::string("System proxy: ") + modeName(choice_.mode));
    }
    restoreFailed_ = false;
    settle();
}

void SystemProxyKeeper::finish() {
    // The loop still runs while the writes end: a connection made meanwhile
    // must not set the desktop's proxy again.
    finishing_ = true;
    connected_ = false;
    restoreFailed_ = false;
    settle();
    if (desktop_) desktop_->finish(kFinishBound);
}

std::optional<SystemProxyKeeper::Held> SystemProxyKeeper::wanted() const {
    // A tunnel without SOCKS has no proxy to point the desktop at.
    if (finishing_ || !connected_ || port_ <= 0 || choice_.mode == SystemProxyMode::kOff) {
        return std::nullopt;
    }
    return Held{
        choice_.mode, port_,
        choice_.mode == SystemProxyMode::kPac ? choice_.pacDomains : std::vector<std::string>{}};
}

void SystemProxyKeeper::settle() {
    if (busy_) return;
    const auto want = wanted();
    if (holding_ && (leftByEarlierRun_ || heldFor_ != want)) {
        if (!restoreFailed_) restore();
    } else if (!holding_ && want && want != applyFailed_) {
        apply(*want);
    }
}

void SystemProxyKeeper::restore() {
    DesktopProxy* proxy = desktop();
    if (!proxy) {
        restoreFailed_ = true;
        return;
    }
    busy_ = true;
    restoreSystemProxy(*proxy, [this](std::optional<std::string> problem) {
        busy_ = false;
        if (problem) {
            logLine("The desktop's proxy settings cannot be put back: " + *problem);
            restoreFailed_ = true;
            holding_ = systemProxyJournalExists();
            if (!holding_) heldFor_.reset();
            return;
        }
        logLine("The desktop's proxy settings are back as they were");
        holding_ = leftByEarlierRun_ = false;
        heldFor_.reset();
        applyFailed_.reset();
        settle();
    });
}

void SystemProxyKeeper::apply(const Held& want) {
    DesktopProxy* proxy = desktop();
    if (!proxy) {
        applyFailed_ = want;
        return;
    }
    Journal journal;
    std::string autoConfigUrl;
    if (want.mode == SystemProxyMode::kPac) {
        const auto pacFile = pacFilePath();
        journal.pacFile = pacFile.value_or("");
        if (!pacFile ||
            !replaceFileAtomically(journal.pacFile, pacScript(want.domains, want.port), 0600)) {
            logLine("The proxy auto-config file cannot be written" +
                    (pacFile ? " at " + journal.pacFile : " (no private runtime directory)"));
            applyFailed_ = want;
            return;
        }
        autoConfigUrl = fileUrl(journal.pacFile);
    }
    const auto settings =
        DesktopProxy::ours(proxy->stores(),
                           want.mode == SystemProxyMode::kPac ? DesktopProxyKind::kAutoConfig
                                                              : DesktopProxyKind::kSocks,
                           want.port, autoConfigUrl);
    for (const auto& setting : settings) {
        journal.entries.push_back({setting.key, proxy->read(setting.key), setting.value});
    }
    // The previous values are on disk before anything changes.
    if (const auto problem = ownDirectoryProblem(journalDirectory());
        problem || !replaceFileAtomically(journalPath(), journalText(journal), 0600)) {
        logLine("The desktop's proxy is left alone: its settings cannot be recorded in " +
                journalPath() + (problem ? ": " + *problem : ""));
        if (!journal.pacFile.empty()) removeFile(journal.pacFile);
        applyFailed_ = want;
        return;
    }
    holding_ = true;
    heldFor_ = want;
    busy_ = true;
    proxy->write(settings, [this, want](std::optional<std::string> problem) {
        busy_ = false;
        if (problem) {
            logLine("The desktop's proxy settings were not all set: " + *problem);
        } else {
            logLine(std::string("The desktop's proxy is the tunnel (") + modeName(want.mode) +
                    ", 127.0.0.1:" + std::to_string(want.port) + ")");
        }
        settle();
    });
}

}  // namespace moletrail::app
