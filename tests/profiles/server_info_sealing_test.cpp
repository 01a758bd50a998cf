/*
 * Tests sealing a proxy's server information into text and opening it again. encryptServerInfo
 * leaves an empty lock file in the home directory, and decryptServerInfo opens a text only with
 * that directory and while the lock file written by that seal is still there, so a newer seal
 * makes older texts unopenable. Opened records carry every value as text, with unset fields as
 * "<null>". The fixture gives each test a temporary home and a proxy holding non-ASCII and
 * form-special characters. The last test covers the fixed-password helpers for server logins and
 * key information.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "handover/fixed_password.h"
#include "handover/text_encodings.h"
#include "profiles/qm_proxy.h"
#include "support/temporary_home.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

class SealingTest : public testing::Test {
  protected:
    // The password contains characters that form encoding must escape, and the user name is
    // non-ASCII, so round trips have to keep both intact.
    void SetUp() override {
        proxy_.setSsh_host("example.org");
        proxy_.setSsh_port(22);
        proxy_.setSsh_user("Zoë");
        proxy_.setProxy_command_password("p@ss word&=+%");
    }
    testing_support::TemporaryHome home{"sealing-test"};
    // Declared after home, so the reference binds to an existing object: members are initialised
    // in declaration order.
    const fs::path& home_ = home.path();
    QMProxy proxy_;
};

TEST_F(SealingTest, OpensWithEveryValueAsText) {
    const std::string sealed = QMProxy::encryptServerInfo(proxy_);
    EXPECT_TRUE(fs::exists(home_ / ".moletrail_decrypt_lock"));
    // The lock file is empty, so whatever ties a seal to it is not stored in its content.
    EXPECT_EQ(fs::file_size(home_ / ".moletrail_decrypt_lock"), 0u);
    auto opened = QMProxy::decryptServerInfo(sealed, home_.string());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->proxy_id(), proxy_.proxy_id());
    EXPECT_EQ(opened->ssh_host(), Value("example.org"));
    // The port was set as integer 22 but comes back as text. Unset fields come back as the text
    // <null>, which integerValue reads as 0.
    EXPECT_EQ(opened->ssh_port(), Value("22"));
    EXPECT_EQ(opened->ssh_user(), Value("Zoë"));
    EXPECT_EQ(opened->proxy_command_password(), Value("p@ss word&=+%"));
    EXPECT_EQ(opened->auth_method(), Value("<null>"));
    EXPECT_EQ(integerValue(opened->auth_method()), 0);
}

TEST_F(SealingTest, OpensRepeatedlyUntilTheNextSeal) {
    const std::string first = QMProxy::encryptServerInfo(proxy_);
    auto a = QMProxy::decryptServerInfo(first, home_.string());
    auto b = QMProxy::decryptServerInfo(first, home_.string());
    auto c = QMProxy::decryptServerInfo(first, home_.string());
    ASSERT_TRUE(a && b && c);
    // Opening does not use up a seal: three opens of the same text give equal records.
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(*b == *c);
    // A second seal right away rewrites the lock file; the first text is dead.
    const std::string second = QMProxy::encryptServerInfo(proxy_);
    EXPECT_FALSE(QMProxy::decryptServerInfo(first, home_.string()));
    EXPECT_TRUE(QMProxy::decryptServerInfo(second, home_.string()));
}

TEST_F(SealingTest, DoesNotOpenElsewhereOrDamaged) {
    const std::string sealed = QMProxy::encryptServerInfo(proxy_);
    const fs::path other = home_ / "other";
    fs::create_directories(other);
    // A different directory, a missing text or directory, extra trailing bytes, an empty text, a
    // flipped bit inside the envelope and a deleted lock file each make opening fail.
    EXPECT_FALSE(QMProxy::decryptServerInfo(sealed, other.string()));
    EXPECT_FALSE(QMProxy::decryptServerInfo(std::nullopt, home_.string()));
    EXPECT_FALSE(QMProxy::decryptServerInfo(sealed, std::nullopt));
    EXPECT_FALSE(QMProxy::decryptServerInfo(sealed + "\xc3\xa9", home_.string()));
    EXPECT_FALSE(QMProxy::decryptServerInfo("", home_.string()));

    Bytes envelope = *base64Decode(sealed);
    // The bit is flipped after base64 decoding, so the text is still valid base64 and only the
    // envelope's content is damaged.
    envelope[40] ^= 1;
    EXPECT_FALSE(QMProxy::decryptServerInfo(base64Encode(envelope), home_.string()));

    fs::remove(home_ / ".moletrail_decrypt_lock");
    EXPECT_FALSE(QMProxy::decryptServerInfo(sealed, home_.string()));
}

TEST_F(SealingTest, LockFileThatCannotBeCreatedFallsBackToThePath) {
    const fs::path missing = home_ / "no" / "such" / "home";
    ::setenv("HOME", missing.c_str(), 1);
    // HOME points to a directory that does not exist, so no lock file can be made. Sealing still
    // succeeds without creating the directory, and the text opens with that path.
    const std::string sealed = QMProxy::encryptServerInfo(proxy_);
    EXPECT_FALSE(fs::exists(missing));
    auto opened = QMProxy::decryptServerInfo(sealed, missing.string());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->ssh_host(), Value("example.org"));
}

TEST_F(SealingTest, SymbolicLinkAtTheLockPathIsNotFollowed) {
    const fs::path target = home_ / "precious";
    { std::ofstream(target) << "keep me"; }
    // The lock path is a symlink to a real file. Sealing must not write through it, so the target
    // keeps its 7 bytes.
    fs::create_symlink(target, home_ / ".moletrail_decrypt_lock");
    const std::string sealed = QMProxy::encryptServerInfo(proxy_);
    EXPECT_EQ(fs::file_size(target), 7u);
    EXPECT_TRUE(QMProxy::decryptServerInfo(sealed, home_.string()));
}

TEST_F(SealingTest, LoginDirectoryWithoutItsLockFileSealsNothing) {
    const fs::path login = home_ / "login";
    fs::create_directories(login);
    // Given an existing directory, sealing creates the lock file there, and the text opens only
    // with that directory.
    const auto sealed = QMProxy::encryptServerInfo(proxy_, login.string());
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(QMProxy::decryptServerInfo(*sealed, login.string()));
    EXPECT_FALSE(QMProxy::decryptServerInfo(*sealed, home_.string()));

    // The path rule would seal under a password anyone can compute.
    EXPECT_FALSE(QMProxy::encryptServerInfo(proxy_, (home_ / "missing").string()));
    // A symlink at the lock path, even a dangling one, makes sealing with an explicit directory
    // fail.
    fs::remove(login / ".moletrail_decrypt_lock");
    fs::create_symlink(home_ / "elsewhere", login / ".moletrail_decrypt_lock");
    EXPECT_FALSE(QMProxy::encryptServerInfo(proxy_, login.string()));
}

TEST_F(SealingTest, AnotherProcessOpensIt) {
    const std::string sealed = QMProxy::encryptServerInfo(proxy_);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The child opens the text in its own process with HOME pointing elsewhere, so it has only the
    // text and the directory to work with. It sends back the form-encoded result, or NONE, through
    // the pipe.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // Nothing of the parent's state but the sealed text and the directory.
        const std::string text = sealed;
        const std::string dir = home_.string();
        ::setenv("HOME", "/nonexistent", 1);
        auto opened = QMProxy::decryptServerInfo(text, dir);
        const std::string answer = opened ? formEncode(opened->dictionaryValue()) : "NONE";
        (void)!::write(pipeFds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[4096];
    // Reads until the child's write end closes at exit; the parent closed its own write end first
    // so that read can reach end of file.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Both sides go through formEncode, so values are compared as text; decoding avoids depending
    // on the order of the encoded pairs.
    EXPECT_EQ(formDecode(answer), formDecode(formEncode(proxy_.dictionaryValue())));
}

TEST(FixedPasswordTest, SealsAndOpens) {
    // The result opens to the text raw; nothing after the embedded zero byte comes back.
    const std::string data = encryptWithFixedPassword(bytesOf("raw\0bytes"));
    const auto opened = decryptWithFixedPassword(data);
    ASSERT_TRUE(opened);
    EXPECT_EQ(textOf(*opened), "raw");
    EXPECT_FALSE(decryptWithFixedPassword("not sealed"));

    // A sealed server login opens to a dictionary of texts, including the integer port.
    EXPECT_EQ(decryptServerLogin(encryptServerLogin("h", Value(22), "u")),
              (Dictionary{{"ssh_host", "h"}, {"ssh_port", "22"}, {"ssh_user", "u"}}));
    EXPECT_EQ(decryptKeyInfo(encryptKeyInfo("/k", "id (1)", "abc")),
              (Dictionary{{"key_path", "/k"}, {"key_name", "id (1)"}, {"key_id", "abc"}}));
    // Key information sealed without a name opens to an empty dictionary, while an empty text
    // opens to nothing at all.
    EXPECT_EQ(decryptKeyInfo(encryptKeyInfo("/k", std::nullopt, "abc")), Dictionary());
    EXPECT_FALSE(decryptKeyInfo(""));
}

}  // namespace
}  // namespace moletrail
