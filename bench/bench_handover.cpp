// Opening a sealed profile, against the cost of its two key derivations done
// through OpenSSL's PKCS5_PBKDF2_HMAC. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "handover/envelope.h"
#include "handover/text_encodings.h"
#include "profiles/qm_proxy.h"

namespace {

using namespace moletrail;

// The hand-over password for every benchmark here, so sealing, opening and the reference
// derivations all work on the same password text.
const std::string kPassword = *md5Text("bench password");

// A profile with a proxy command as well as host, port and user, so the sealed payload is larger
// than a bare login.
QMProxy typicalProfile() {
    QMProxy proxy;
    proxy.setSsh_host("ssh.example.org");
    proxy.setSsh_port(22);
    proxy.setSsh_user("alice");
    proxy.setAuth_method(0);
    proxy.setProxy_command(1);
    proxy.setProxy_command_type(0);
    proxy.setProxy_command_host("proxy.example.org");
    proxy.setProxy_command_port(1080);
    return proxy;
}

const std::string& homeForBench() {
    // Built once, on the first call: each benchmark process gets its own temporary HOME, which
    // main removes at the end.
    static const std::string home = [] {
        auto dir = std::filesystem::temp_directory_path() /
                   ("bench-handover-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ::setenv("HOME", dir.c_str(), 1);
        return dir.string();
    }();
    return home;
}

void BM_OpenEnvelope(benchmark::State& state) {
    const std::string payload = formEncode(typicalProfile().dictionaryValue());
    // Sealing happens outside the timed loop, so only the opening is measured.
    const Bytes envelope = *sealEnvelope(bytesOf(payload), kPassword);
    for (auto _ : state) benchmark::DoNotOptimize(openEnvelope(envelope, kPassword));
}

void BM_DecryptServerInfo(benchmark::State& state) {
    const std::string& home = homeForBench();
    const std::string sealed = QMProxy::encryptServerInfo(typicalProfile());
    for (auto _ : state) benchmark::DoNotOptimize(QMProxy::decryptServerInfo(sealed, home));
}

// The reference: the two derivations of one opening through OpenSSL.
void BM_ReferenceTwoDerivations(benchmark::State& state) {
    // Two fixed salts, one per derivation; each derivation runs 10000 HMAC-SHA1 rounds to a
    // 32-byte key.
    const unsigned char salts[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}};
    unsigned char key[32];
    for (auto _ : state) {
        for (const auto& salt : salts) {
            PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), salt,
                              sizeof salt, 10000, EVP_sha1(), sizeof key, key);
            // Keeps the compiler from dropping a derivation whose key is never read.
            benchmark::DoNotOptimize(key);
        }
    }
}

BENCHMARK(BM_ReferenceTwoDerivations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenEnvelope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptServerInfo)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Only iteration runs are recorded, not aggregates such as mean or median. With
            // repetitions, a later run of the same name overwrites an earlier one. All three
            // benchmarks report in milliseconds, so the ratios compare like units.
            if (run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        const auto reference = times_.find("BM_ReferenceTwoDerivations");
        // If a filter left out the reference, no ratio can be formed and nothing is printed.
        if (reference == times_.end()) return;
        for (const char* name : {"BM_OpenEnvelope", "BM_DecryptServerInfo"}) {
            if (auto it = times_.find(name); it != times_.end()) {
                std::printf("ratio %s / reference: %.3f\n", name, it->second / reference->second);
            }
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    // This also creates the directory first when no benchmark called homeForBench, so it is always
    // removed.
    std::filesystem::remove_all(homeForBench());
    benchmark::Shutdown();
    return 0;
}
