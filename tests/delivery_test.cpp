// One try at delivering an event: over HTTP(S) to the tests' receiver on
// loopback (the document and headers as they arrive, the signature checked
// with the openssl command, every way of answering or not), to programs the
// tests write (their input, environment, arguments, exit, time limit and
// descriptors), the destinations refused and how the accepted ones are
// shown, and the waits between tries.
#include "no_proxy.h"
#include "cases.h"
#include "delivery.h"
#include "http_receiver.h"
#include "image.h"
#include "required.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// Long enough never to be reached on a loaded machine; a wait that is
// ends the test instead of hanging it.
constexpr auto kWait = 10s;

// Every secret the tests use holds this word, which no message may show.
constexpr std::string_view kSecretWord = "hidden";
// A Standard Webhooks secret: whsec_ and 18 bytes of key in base64.
const std::string kSecret = "whsec_hiddenSigningKey01hidden";

std::unique_ptr<Deliverer> opened(const DeliveryOptions& options)
{
    auto deliverer = openDeliverer(options);
    EXPECT_TRUE(deliverer) << deliverer.error().message();
    return deliverer ? std::move(deliverer.value()) : nullptr;
}

std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return text;
}

// The signature a receiver expects, made as one would check it, with the
// openssl command: the key is the secret's base64 part decoded, the
// message "id.timestamp.body".
std::string expectedSignature(const std::string& secret, const std::string& id,
                              const std::string& timestamp, const std::string& body)
{
    const RunResult key = runProgram({"openssl", "base64", "-d", "-A"}, secret.substr(6));
    EXPECT_EQ(key.status, 0) << key.err;
    const RunResult mac = runProgram({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                      "hexkey:" + hex(key.out), "-binary"},
                                     id + "." + timestamp + "." + body);
    EXPECT_EQ(mac.status, 0) << mac.err;
    const RunResult encoded = runProgram({"openssl", "base64", "-A"}, mac.out);
    EXPECT_EQ(encoded.status, 0) << encoded.err;
    return "v1," + encoded.out;
}

// A JSON document of about size bytes, with text beyond ASCII.
std::string documentOf(std::size_t size)
{
    std::string document = R"({"serial":"SN-000123","note":")";
    while (document.size() < size)
        document += "Prüfplatz 3 \xe2\x80\x94 ";
    return document + "\"}";
}

// ---------------------------------------------------------------- HTTP

TEST(HttpDelivery, PostsTheDocumentWithItsHeadersSignedAndWithTheToken)
{
    if (!haveProgram("openssl"))
        IDPLATE_SKIP_UNLESS_REQUIRED(kTlsRequiredVariable, "openssl is not installed");
    TempDir dir;
    HttpReceiver receiver;
    DeliveryOptions options{.destination = receiver.url("/api/boards")};
    options.tokenFile = dir.write("token", "t0ken.hidden\r\nnot this line\n");
    options.secretFile = dir.write("secret", kSecret + "\n");
    const auto deliverer = opened(options);
    ASSERT_TRUE(deliverer);
    // Larger than a kilobyte, past which libcurl would wait for a "100
    // Continue".
    const Delivery event{"evt_0123456789abcdef0123456789abcdef", documentOf(100 * 1024)};

    // Twice, as a retry sends it: the same id, each try its own time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::time_t before = std::time(nullptr);
        const Attempt delivered = deliverer->deliver(event);
        const std::time_t after = std::time(nullptr);
        EXPECT_EQ(delivered.result, AttemptResult::Delivered) << delivered.error;
        EXPECT_EQ(delivered.status, 200u);
        EXPECT_EQ(delivered.error, "");

        const auto requests = receiver.requests();
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(attempt + 1));
        const ReceivedRequest& request = requests.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/boards");
        EXPECT_EQ(request.body, event.document);
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.header("user-agent"), "idplate-factory/" IDPLATE_VERSION);
        EXPECT_EQ(request.header("authorization"), "Bearer t0ken.hidden");
        EXPECT_EQ(request.header("webhook-id"), event.eventId);
        EXPECT_EQ(request.header("expect"), std::nullopt);
        const std::string timestamp = request.header("webhook-timestamp").value_or("");
        ASSERT_FALSE(timestamp.empty());
        const long long at = std::stoll(timestamp);
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
        EXPECT_EQ(request.header("webhook-signature"),
                  expectedSignature(kSecret, event.eventId, timestamp, request.body));
    }
}

TEST(HttpDelivery, SendsNeitherSignatureNorTokenWhenNoneIsGiven)
{
    HttpReceiver receiver;
    const auto deliverer = opened({.destination = receiver.url("/hook")});
    ASSERT_TRUE(deliverer);
    const Attempt delivered = deliverer->deliver({"evt_1", "{}"});
    EXPECT_EQ(delivered.result, AttemptResult::Delivered) << delivered.error;
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].header("webhook-id"), "evt_1");
    EXPECT_TRUE(requests[0].header("webhook-timestamp"));
    EXPECT_EQ(requests[0].header("webhook-signature"), std::nullopt);
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

struct AnswerCase {
    std::string name;
    ReceiverBehaviour behaviour;
    AttemptResult result;
    unsigned status;
    // The error exactly, or for libcurl's own words a part of it.
    std::string error;
    bool errorExact;
    std::string answer;
};

const std::string kLongAnswer = std::string(150, 'a') + std::string(150, 'b');

class HttpDeliveryAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HttpDeliveryAnswer, IsDeliveredTriedAgainOrRejected)
{
    const AnswerCase& c = GetParam();
    HttpReceiver receiver;
    receiver.behave(c.behaviour);
    // A receiver that never answers is given up at the time limit.
    const auto deliverer = opened({.destination = receiver.url("/boards"), .timeLimit = 500ms});
    ASSERT_TRUE(deliverer);
    const Attempt attempt = deliverer->deliver({"evt_42", R"({"serial":"SN-42"})"});
    EXPECT_EQ(attempt.result, c.result) << attempt.error;
    EXPECT_EQ(attempt.status, c.status);
    if (c.errorExact) {
        EXPECT_EQ(attempt.error, c.error);
    } else {
        EXPECT_NE(attempt.error.find(c.error), std::string::npos) << attempt.error;
    }
    EXPECT_EQ(attempt.answer, c.answer);
    EXPECT_EQ(receiver.waitForRequests(1, kWait).size(), 1u);
}

using R = ReceiverBehaviour;
INSTANTIATE_TEST_SUITE_P(
    Delivery, HttpDeliveryAnswer,
    ::testing::Values(
        AnswerCase{"Ok", R::answer(200, "ok"), AttemptResult::Delivered, 200, "", true, "ok"},
        AnswerCase{"NoContent", R::answer(204), AttemptResult::Delivered, 204, "", true, ""},
        AnswerCase{"InternalError", R::answer(500, "database down"), AttemptResult::TryAgain, 500,
                   "answered with status 500", true, "database down"},
        AnswerCase{"Unavailable", R::answer(503), AttemptResult::TryAgain, 503,
                   "answered with status 503", true, ""},
        AnswerCase{"RequestTimeout", R::answer(408), AttemptResult::TryAgain, 408,
                   "answered with status 408", true, ""},
        AnswerCase{"TooManyRequests", R::answer(429, "slow down"), AttemptResult::TryAgain, 429,
                   "answered with status 429", true, "slow down"},
        AnswerCase{"ClosedWithoutAnAnswer", R::close(), AttemptResult::TryAgain, 0, "", false, ""},
        AnswerCase{"NeverAnswers", R::hold(), AttemptResult::TryAgain, 0, "timed out", false, ""},
        AnswerCase{"BadRequest", R::answer(400, "no serial"), AttemptResult::Rejected, 400,
                   "answered with status 400", true, "no serial"},
        AnswerCase{"NotFound", R::answer(404, kLongAnswer), AttemptResult::Rejected, 404,
                   "answered with status 404", true, kLongAnswer.substr(0, 200)},
        AnswerCase{"Gone", R::answer(410), AttemptResult::Rejected, 410, "answered with status 410",
                   true, ""},
        AnswerCase{"Redirect", R::answer(301, "moved"), AttemptResult::Rejected, 301,
                   "answered with status 301, a redirect, which is not followed", true, "moved"}),
    caseName<AnswerCase>);

// The receiver goes down with the connection the deliverer keeps, and
// comes back: tried again meanwhile, delivered after, on a new connection.
// The URL's password and query and the token are in no message.
TEST(HttpDelivery, TriesAgainWhileTheReceiverIsDownAndDeliversWhenItIsBack)
{
    TempDir dir;
    HttpReceiver receiver;
    const std::string port = std::to_string(receiver.port());
    DeliveryOptions options{.destination =
                                "http://station:pw.hidden@127.0.0.1:" + port + "/api?key=hidden"};
    options.tokenFile = dir.write("token", "t0ken.hidden\n");
    const auto deliverer = opened(options);
    ASSERT_TRUE(deliverer);
    EXPECT_EQ(deliverer->name(), "http://127.0.0.1:" + port + "/api");

    EXPECT_EQ(deliverer->deliver({"evt_1", "{\"n\":1}"}).result, AttemptResult::Delivered);
    receiver.goDown();
    const Attempt down = deliverer->deliver({"evt_2", "{\"n\":2}"});
    EXPECT_EQ(down.result, AttemptResult::TryAgain);
    EXPECT_EQ(down.status, 0u);
    EXPECT_NE(down.error.find("127.0.0.1 port " + port), std::string::npos) << down.error;
    EXPECT_EQ(down.error.find(kSecretWord), std::string::npos) << down.error;
    receiver.comeUp();
    const Attempt back = deliverer->deliver({"evt_2", "{\"n\":2}"});
    EXPECT_EQ(back.result, AttemptResult::Delivered) << back.error;

    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("webhook-id"), "evt_2");
    EXPECT_EQ(requests[1].path, "/api");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer t0ken.hidden");
}

// Certificates are verified: the receiver's, signed by a private CA, is
// refused until that CA is given, by address and by name, and another
// CA's is refused.
TEST(HttpsDelivery, TrustsTheReceiverOnlyThroughTheCaGiven)
{
    if (!receiverTlsSupported())
        IDPLATE_SKIP_UNLESS_REQUIRED(kTlsRequiredVariable, "this libmicrohttpd has no TLS");
    TempDir dir, otherDir;
    std::string reason;
    const auto certificates = makeTestCertificates(dir.path(), reason);
    if (!certificates)
        IDPLATE_SKIP_UNLESS_REQUIRED(kTlsRequiredVariable, reason);
    const auto other = makeTestCertificates(otherDir.path(), reason);
    ASSERT_TRUE(other) << reason;
    HttpReceiver receiver(certificates->server);
    const std::string byName = "https://localhost:" + std::to_string(receiver.port()) + "/tls";

    const struct {
        std::string name;
        std::string destination;
        std::string caFile;
        AttemptResult result;
    } cases[] = {
        {"system trust", receiver.url("/tls"), "", AttemptResult::TryAgain},
        {"another CA", receiver.url("/tls"), other->caFile, AttemptResult::TryAgain},
        {"private CA", receiver.url("/tls"), certificates->caFile, AttemptResult::Delivered},
        {"private CA, by name", byName, certificates->caFile, AttemptResult::Delivered},
    };
    std::size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto deliverer = opened({.destination = c.destination, .caFile = c.caFile});
        ASSERT_TRUE(deliverer);
        const Attempt attempt = deliverer->deliver({"evt_tls", "{}"});
        EXPECT_EQ(attempt.result, c.result) << attempt.error;
        if (c.result == AttemptResult::Delivered) {
            ++delivered;
            EXPECT_EQ(attempt.status, 200u);
        } else {
            EXPECT_EQ(attempt.status, 0u);
            EXPECT_NE(attempt.error.find("certificate"), std::string::npos) << attempt.error;
        }
        // Nothing reaches a receiver that is not trusted.
        EXPECT_EQ(receiver.requests().size(), delivered);
    }
}

// ---------------------------------------------------------------- exec:

// A program of the test's: a shell script with body.
std::string writeProgram(const TempDir& dir, const std::string& name, const std::string& body)
{
    return dir.write(name, "#!/bin/sh\n" + body, 0755);
}

// An environment variable set for a test's length.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The test's own standard output and error sent to a file while it
// lives: whatever a program writes there would show in it.
class OwnStreamsToFile {
public:
    explicit OwnStreamsToFile(const std::string& path)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            saved_.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
            ::dup2(file, fd);
        }
        ::close(file);
    }
    ~OwnStreamsToFile()
    {
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            ::dup2(saved_[static_cast<std::size_t>(fd - 1)], fd);
            ::close(saved_[static_cast<std::size_t>(fd - 1)]);
        }
    }
    OwnStreamsToFile(const OwnStreamsToFile&) = delete;
    OwnStreamsToFile& operator=(const OwnStreamsToFile&) = delete;

private:
    std::vector<int> saved_;
};

// No child of the test's is left unreaped, nor running.
void expectNoChildLeft()
{
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Every byte value, count bytes: a document is passed on as it is.
std::string allBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

TEST(ExecDelivery, HandsTheDocumentIdArgumentsAndEnvironmentToTheProgram)
{
    TempDir dir;
    const std::string program = writeProgram(dir, "send", R"(out=$1
shift
cat > "$out/document"
printf '%s' "$IDPLATE_EVENT_ID" > "$out/id"
env | grep -c '^IDPLATE_EVENT_ID=' > "$out/ids"
printf '%s' "$IDPLATE_TEST_INHERITED" > "$out/inherited"
printf '%s\n' "$@" > "$out/args"
echo "written to standard output"
echo "written to standard error" >&2
)");
    // What the station's environment holds goes on, its own event id aside.
    ScopedVariable inherited("IDPLATE_TEST_INHERITED", "kept");
    ScopedVariable stale("IDPLATE_EVENT_ID", "evt_stale");
    const std::vector<std::string> args = {dir.path(), "two words", "$HOME;rm -f x", "*", ""};
    const auto deliverer = opened({.destination = "exec:" + program, .args = args});
    ASSERT_TRUE(deliverer);
    EXPECT_EQ(deliverer->name(), "exec:" + program);
    // Larger than a pipe holds.
    const Delivery event{"evt_00ff", allBytes(300 * 1024)};
    Attempt attempt;
    {
        OwnStreamsToFile streams(dir.path() + "/streams");
        attempt = deliverer->deliver(event);
    }
    EXPECT_EQ(attempt.result, AttemptResult::Delivered) << attempt.error;
    EXPECT_EQ(attempt.error, "");
    EXPECT_EQ(readFile(dir.path() + "/document"), event.document);
    EXPECT_EQ(readFile(dir.path() + "/id"), "evt_00ff");
    EXPECT_EQ(readFile(dir.path() + "/ids"), "1\n");
    EXPECT_EQ(readFile(dir.path() + "/inherited"), "kept");
    // Each one as it was given, no shell between.
    EXPECT_EQ(readFile(dir.path() + "/args"), "two words\n$HOME;rm -f x\n*\n\n");
    // Nothing of the program's reaches the station's own streams.
    EXPECT_EQ(readFile(dir.path() + "/streams"), "");
    expectNoChildLeft();
}

// The station ignores SIGPIPE and its sender's thread blocks signals;
// the program starts with none blocked or ignored. grep, run directly
// (a shell would clear its mask itself), takes the event only if its own
// status line says so. Of the ignored ones, the standard signals (1 to
// 31): glibc's own two past them stay ignored through posix_spawn, and the
// program's C library takes them back at its start.
TEST(ExecDelivery, StartsTheProgramWithNoSignalBlockedOrIgnored)
{
    const auto ignored = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    for (const std::string pattern : {"^SigBlk:\t0{16}$", "^SigIgn:\t[0-9a-f]{8}[08]0{7}$"}) {
        SCOPED_TRACE(pattern);
        const auto deliverer = opened(
            {.destination = "exec:/bin/grep", .args = {"-qE", pattern, "/proc/self/status"}});
        ASSERT_TRUE(deliverer);
        const Attempt attempt = deliverer->deliver({"evt_signals", "{}"});
        EXPECT_EQ(attempt.result, AttemptResult::Delivered) << attempt.error;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGPIPE, ignored);
}

std::string repeated(std::string_view text, std::size_t count)
{
    std::string all;
    while (count-- > 0)
        all += text;
    return all;
}

struct ExitCase {
    std::string name;
    std::string body; // of the script
    std::size_t documentSize;
    AttemptResult result;
    std::string error;
};

class ExecDeliveryExit : public ::testing::TestWithParam<ExitCase> {};

// A program that stops reading early, or never reads, has had its say by
// its exit status; the station is not hurt by the write that fails
// (SIGPIPE would end this test).
TEST_P(ExecDeliveryExit, TellsDeliveredFromWhyNot)
{
    const ExitCase& c = GetParam();
    TempDir dir;
    const std::string program = writeProgram(dir, "send", c.body);
    const auto deliverer = opened({.destination = "exec:" + program});
    ASSERT_TRUE(deliverer);
    const Attempt attempt = deliverer->deliver({"evt_7", documentOf(c.documentSize)});
    EXPECT_EQ(attempt.result, c.result);
    EXPECT_EQ(attempt.error, c.error);
    EXPECT_EQ(attempt.status, 0u);
    expectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, ExecDeliveryExit,
    ::testing::Values(
        ExitCase{"ReadsAndExitsZero", "cat >/dev/null\n", 100, AttemptResult::Delivered, ""},
        ExitCase{"ExitsZeroWithoutReading", "exit 0\n", 1024 * 1024, AttemptResult::Delivered, ""},
        ExitCase{"ReadsALittleThenExitsZero", "head -c 10 >/dev/null\n", 1024 * 1024,
                 AttemptResult::Delivered, ""},
        ExitCase{"ExitsThreeWithItsReason",
                 "cat >/dev/null\necho 'MES: board SN-7 unknown' >&2\necho second >&2\nexit 3\n",
                 100, AttemptResult::TryAgain,
                 R"(exited with status 3: "MES: board SN-7 unknown")"},
        ExitCase{"ExitsWithoutReading", "echo 'not now' >&2\nexit 5\n", 1024 * 1024,
                 AttemptResult::TryAgain, R"(exited with status 5: "not now")"},
        ExitCase{"SaysWhyOnItsOutputOnly", "echo 'only here'\nexit 1\n", 100,
                 AttemptResult::TryAgain, R"(exited with status 1: "only here")"},
        ExitCase{"SaysNothing", "exit 4\n", 100, AttemptResult::TryAgain, "exited with status 4"},
        ExitCase{"KilledBySignal", "echo dying >&2\nkill -TERM $$\n", 100, AttemptResult::TryAgain,
                 R"(killed by signal SIGTERM: "dying")"},
        // What it wrote is quoted, cut, and one line in any case.
        ExitCase{"WritesControlCharacters",
                 "printf 'red \\033[31m \"x\"\\r\\nnext\\n' >&2\nexit 2\n", 100,
                 AttemptResult::TryAgain, R"(exited with status 2: "red \x1b[31m \"x\"")"},
        ExitCase{"WritesALongLine", "printf '%0300d\\n' 0 >&2\nexit 2\n", 100,
                 AttemptResult::TryAgain,
                 "exited with status 2: \"" + std::string(200, '0') + "\""},
        // 300 bytes of three-byte characters: cut where the 67th starts.
        ExitCase{"WritesALongLineOfWideCharacters",
                 "i=0\nwhile [ $i -lt 100 ]; do printf '\\342\\200\\224'; i=$((i + 1)); done >&2\n"
                 "exit 2\n",
                 100, AttemptResult::TryAgain,
                 "exited with status 2: \"" + repeated("\xe2\x80\x94", 66) + "\""}),
    caseName<ExitCase>);

// Whether the process pid has ended: gone, or a zombie its new parent
// has not reaped yet.
bool ended(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

TEST(ExecDelivery, KillsTheProgramAndWhatItStartedAtItsTimeLimit)
{
    TempDir dir;
    const std::string program = writeProgram(dir, "send", R"(sleep 1000 &
echo $! > "$1"
echo 'waiting for the MES' >&2
wait
)");
    const auto deliverer = opened(
        {.destination = "exec:" + program, .args = {dir.path() + "/started"}, .timeLimit = 1s});
    ASSERT_TRUE(deliverer);
    const Attempt attempt = deliverer->deliver({"evt_9", "{}"});
    EXPECT_EQ(attempt.result, AttemptResult::TryAgain);
    EXPECT_EQ(attempt.error, R"(killed at its time limit of 1 s: "waiting for the MES")");
    expectNoChildLeft();

    const std::string started = readFile(dir.path() + "/started");
    ASSERT_FALSE(started.empty());
    const pid_t child = std::stoi(started);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!ended(child) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(child)) << "the program's own child " << child << " still runs";
    if (!ended(child))
        ::kill(child, SIGKILL);
}

// What the program leaves running holds its output pipes open: its exit
// is what counts, not their end.
TEST(ExecDelivery, TakesTheProgramsExitWhileWhatItLeftRuns)
{
    TempDir dir;
    const std::string program =
        writeProgram(dir, "send", "sleep 30 &\necho $! > \"$1\"\necho 'handed on' >&2\nexit 0\n");
    const auto deliverer =
        opened({.destination = "exec:" + program, .args = {dir.path() + "/left"}, .timeLimit = 5s});
    ASSERT_TRUE(deliverer);
    const Attempt attempt = deliverer->deliver({"evt_left", "{}"});
    const std::string left = readFile(dir.path() + "/left");
    if (!left.empty())
        ::kill(std::stoi(left), SIGKILL);
    EXPECT_EQ(attempt.result, AttemptResult::Delivered) << attempt.error;
    EXPECT_FALSE(left.empty());
    expectNoChildLeft();
}

TEST(ExecDelivery, GivesTheProgramNoDescriptorOfTheStation)
{
    TempDir dir;
    // One of the station's, left without O_CLOEXEC.
    const int leaked = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(leaked, 0);
    const std::string program = writeProgram(dir, "send", "ls /proc/self/fd > \"$1\"\n");
    const auto deliverer =
        opened({.destination = "exec:" + program, .args = {dir.path() + "/descriptors"}});
    ASSERT_TRUE(deliverer);
    const Attempt attempt = deliverer->deliver({"evt_fd", "{}"});
    ::close(leaked);
    EXPECT_EQ(attempt.result, AttemptResult::Delivered) << attempt.error;
    // Its standard streams, and the directory ls reads.
    EXPECT_EQ(readFile(dir.path() + "/descriptors"), "0\n1\n2\n3\n");
}

// The path is the program's own, relative to the working directory, never
// looked up in PATH; one gone or no longer executable when an event comes
// is tried again.
TEST(ExecDelivery, RunsTheProgramAtItsPathOrTriesAgain)
{
    TempDir dir;
    const std::string program = writeProgram(dir, "send", "cat > \"$0.document\"\n");
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    const std::string previous = cwd;
    std::free(cwd);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const auto deliverer = opened({.destination = "exec:send"});
    ASSERT_TRUE(deliverer);
    EXPECT_EQ(deliverer->name(), "exec:send");

    const Attempt here = deliverer->deliver({"evt_a", "{\"a\":1}"});
    ASSERT_EQ(::unlink(program.c_str()), 0);
    const Attempt gone = deliverer->deliver({"evt_b", "{}"});
    writeProgram(dir, "send", "exit 0\n");
    ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
    const Attempt notExecutable = deliverer->deliver({"evt_c", "{}"});
    ASSERT_EQ(::chdir(previous.c_str()), 0);

    EXPECT_EQ(here.result, AttemptResult::Delivered) << here.error;
    EXPECT_EQ(readFile(program + ".document"), "{\"a\":1}");
    EXPECT_EQ(gone.result, AttemptResult::TryAgain);
    EXPECT_EQ(gone.error, "run send: no such file or directory");
    EXPECT_EQ(notExecutable.result, AttemptResult::TryAgain);
    EXPECT_EQ(notExecutable.error, "run send: permission denied");
    expectNoChildLeft();
}

// A station that ignores SIGCHLD has its programs reaped by the kernel:
// how one ended is unknown, which is no exit status 0.
TEST(ExecDelivery, TriesAgainWhenHowTheProgramEndedIsUnknown)
{
    TempDir dir;
    const std::string program = writeProgram(dir, "send", "cat >/dev/null\n");
    const auto deliverer = opened({.destination = "exec:" + program});
    ASSERT_TRUE(deliverer);
    const auto previous = std::signal(SIGCHLD, SIG_IGN);
    const Attempt attempt = deliverer->deliver({"evt_d", "{}"});
    std::signal(SIGCHLD, previous);
    EXPECT_EQ(attempt.result, AttemptResult::TryAgain);
    EXPECT_EQ(attempt.error, "run " + program + ": learn how it ended: no child processes");
}

// An id that would break a header line or an environment variable never
// goes out.
TEST(Delivery, RefusesAnEventIdThatIsNotPrintable)
{
    TempDir dir;
    HttpReceiver receiver;
    const std::string program = writeProgram(dir, "send", "touch \"$0.ran\"\n");
    for (const std::string& destination : {receiver.url(), "exec:" + program}) {
        SCOPED_TRACE(destination);
        const auto deliverer = opened({.destination = destination});
        ASSERT_TRUE(deliverer);
        for (const std::string id : {"evt_1\r\nX-Injected: yes", "evt 1", ""}) {
            const Attempt attempt = deliverer->deliver({id, "{}"});
            EXPECT_EQ(attempt.result, AttemptResult::Rejected);
            EXPECT_EQ(attempt.error, "the event's id is not printable ASCII");
        }
    }
    EXPECT_EQ(receiver.requests().size(), 0u);
    EXPECT_FALSE(exists(program + ".ran"));
}

// ---------------------------------------------------------------- destinations

struct RefusedCase {
    std::string name;
    DeliveryOptions options; // {dir} stands for a directory of the test's
    std::string message;     // the same
};

class RefusedDestination : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDestination, IsRefusedWithItsReasonAndNoSecret)
{
    const RefusedCase& c = GetParam();
    TempDir dir;
    writeProgram(dir, "send", "exit 0\n");
    dir.write("plain", "#!/bin/sh\n", 0644);
    dir.write("token", "t0ken.hidden\n");
    dir.write("no-first-line", "\nt0ken.hidden\n");
    dir.write("control", "t0ken\t.hidden\n");
    dir.write("raw-secret", "hiddenSigningKey01hidden\n");
    dir.write("bad-base64", "whsec_hidden!!\n");
    dir.write("empty-key", "whsec_\n");
    dir.write("blank-key", "whsec_hidden Signing\n");
    dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    const auto place = [&](const std::string& text) {
        return withPlaceholder(text, "{dir}", dir.path());
    };
    DeliveryOptions options = c.options;
    options.destination = place(options.destination);
    for (std::string* file : {&options.caFile, &options.tokenFile, &options.secretFile})
        *file = place(*file);

    const auto opened = openDeliverer(options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), place(c.message));
    EXPECT_EQ(opened.error().kind(), ErrorKind::Refused);
    EXPECT_EQ(opened.error().message().find(kSecretWord), std::string::npos);
}

const std::string kNotADestination =
    "-notify: not a destination (give https://URL, http://URL or exec:PATH)";

INSTANTIATE_TEST_SUITE_P(
    Delivery, RefusedDestination,
    ::testing::Values(
        RefusedCase{"UnknownScheme",
                    {.destination = "ftp://station:hidden@mes/x"},
                    "-notify: unknown scheme ftp:// (a destination is https://URL, http://URL or "
                    "exec:PATH)"},
        RefusedCase{"NoScheme", {.destination = "mes.factory/api?token=hidden"}, kNotADestination},
        RefusedCase{"UserWithoutScheme", {.destination = "station:hidden@mes"}, kNotADestination},
        RefusedCase{"Empty", {}, kNotADestination},
        RefusedCase{"NoHostBeforeThePath",
                    {.destination = "https:///api/boards"},
                    "-notify: the https:// URL names no host"},
        RefusedCase{"NothingAfterTheScheme",
                    {.destination = "HTTP://"},
                    "-notify: the http:// URL names no host"},
        RefusedCase{"OnlyAPort",
                    {.destination = "http://:8080/x"},
                    "-notify: the http:// URL names no host"},
        RefusedCase{"OnlyAUser",
                    {.destination = "https://station:hidden@/x"},
                    "-notify: the https:// URL names no host"},
        RefusedCase{"PortOutOfRange",
                    {.destination = "http://mes:99999/?key=hidden"},
                    "-notify: the http:// URL is not valid: port number was not a decimal number "
                    "between 0 and 65535"},
        RefusedCase{"BlankInTheHost",
                    {.destination = "http://mes factory/"},
                    "-notify: the http:// URL is not valid: bad hostname"},
        RefusedCase{"NoProgram", {.destination = "exec:"}, "-notify exec: names no program"},
        RefusedCase{"ProgramMissing",
                    {.destination = "exec:{dir}/missing"},
                    "-notify exec:{dir}/missing: no such file or directory"},
        // Found only in PATH: never looked up there.
        RefusedCase{"ProgramOnlyInPath",
                    {.destination = "exec:sh"},
                    "-notify exec:sh: no such file or directory"},
        RefusedCase{"ProgramADirectory",
                    {.destination = "exec:{dir}"},
                    "-notify exec:{dir}: not a regular file"},
        RefusedCase{"ProgramNotExecutable",
                    {.destination = "exec:{dir}/plain"},
                    "-notify exec:{dir}/plain: not executable"},
        RefusedCase{"CaForAProgram",
                    {.destination = "exec:{dir}/send", .caFile = "{dir}/ca.pem"},
                    "-notify-ca is for an https:// destination, not exec:"},
        RefusedCase{"TokenForAProgram",
                    {.destination = "exec:{dir}/send", .tokenFile = "{dir}/token"},
                    "-notify-token-file is for an https:// or http:// destination, not exec:"},
        RefusedCase{"SecretForAProgram",
                    {.destination = "exec:{dir}/send", .secretFile = "{dir}/raw-secret"},
                    "-notify-secret-file is for an https:// or http:// destination, not exec:"},
        RefusedCase{"ArgumentsForAUrl",
                    {.destination = "https://mes/api", .args = {"-v"}},
                    "-notify-arg is for an exec: destination"},
        RefusedCase{"CaForPlainHttp",
                    {.destination = "http://mes/api", .caFile = "{dir}/ca.pem"},
                    "-notify-ca is for an https:// destination, not http://"},
        RefusedCase{"CaMissing",
                    {.destination = "https://mes/api", .caFile = "{dir}/missing.pem"},
                    "-notify-ca: open {dir}/missing.pem: no such file or directory"},
        RefusedCase{"TokenMissing",
                    {.destination = "https://mes/api", .tokenFile = "{dir}/missing"},
                    "-notify-token-file: open {dir}/missing: no such file or directory"},
        RefusedCase{"TokenFirstLineEmpty",
                    {.destination = "https://mes/api", .tokenFile = "{dir}/no-first-line"},
                    "-notify-token-file {dir}/no-first-line: the first line is empty"},
        RefusedCase{"TokenWithAControlCharacter",
                    {.destination = "https://mes/api", .tokenFile = "{dir}/control"},
                    "-notify-token-file {dir}/control: the token holds a control character"},
        RefusedCase{"SecretMissing",
                    {.destination = "https://mes/api", .secretFile = "{dir}/missing"},
                    "-notify-secret-file: open {dir}/missing: no such file or directory"},
        RefusedCase{"SecretWithoutItsPrefix",
                    {.destination = "https://mes/api", .secretFile = "{dir}/raw-secret"},
                    "-notify-secret-file {dir}/raw-secret: not a secret (whsec_ and the key in "
                    "base64)"},
        RefusedCase{"SecretNotBase64",
                    {.destination = "https://mes/api", .secretFile = "{dir}/bad-base64"},
                    "-notify-secret-file {dir}/bad-base64: not a secret (whsec_ and the key in "
                    "base64)"},
        RefusedCase{"SecretWithoutKey",
                    {.destination = "https://mes/api", .secretFile = "{dir}/empty-key"},
                    "-notify-secret-file {dir}/empty-key: not a secret (whsec_ and the key in "
                    "base64)"},
        RefusedCase{"SecretWithABlank",
                    {.destination = "https://mes/api", .secretFile = "{dir}/blank-key"},
                    "-notify-secret-file {dir}/blank-key: not a secret (whsec_ and the key in "
                    "base64)"}),
    caseName<RefusedCase>);

struct ShownCase {
    std::string name;
    std::string destination;
    std::string shown;
};

class AcceptedDestination : public ::testing::TestWithParam<ShownCase> {};

TEST_P(AcceptedDestination, IsShownWithoutUserPasswordOrQuery)
{
    const ShownCase& c = GetParam();
    TempDir dir;
    writeProgram(dir, "send", "exit 0\n");
    const auto deliverer =
        opened({.destination = withPlaceholder(c.destination, "{dir}", dir.path())});
    ASSERT_TRUE(deliverer);
    EXPECT_EQ(deliverer->name(), withPlaceholder(c.shown, "{dir}", dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, AcceptedDestination,
    ::testing::Values(
        ShownCase{"Https", "https://mes.factory:8443/api/boards",
                  "https://mes.factory:8443/api/boards"},
        ShownCase{"WithUserPasswordQueryAndFragment",
                  "https://station:hidden@mes.factory:8443/api/boards?token=hidden#part",
                  "https://mes.factory:8443/api/boards"},
        ShownCase{"UserOnly", "http://station@mes.factory/api", "http://mes.factory/api"},
        ShownCase{"SchemeInCapitals", "HTTPS://MES.factory/API", "https://MES.factory/API"},
        ShownCase{"NoPath", "http://mes.factory", "http://mes.factory/"},
        ShownCase{"Ipv6", "http://[::1]:8080/x", "http://[::1]:8080/x"},
        ShownCase{"Program", "exec:{dir}/send", "exec:{dir}/send"}),
    caseName<ShownCase>);

// ---------------------------------------------------------------- retries

TEST(RetryDelay, DoublesFromASecondToFiveMinutesLessAQuarterAtMost)
{
    const struct {
        unsigned failedTries;
        std::chrono::milliseconds full;
    } cases[] = {
        {0, 1s},    {1, 1s},    {2, 2s},    {3, 4s},      {4, 8s},          {9, 256s},
        {10, 5min}, {11, 5min}, {64, 5min}, {1000, 5min}, {UINT_MAX, 5min},
    };
    std::minstd_rand random(29);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failedTries);
        std::set<std::chrono::milliseconds::rep> seen;
        for (int draw = 0; draw < 200; ++draw) {
            const std::chrono::milliseconds delay = retryDelay(c.failedTries, random);
            EXPECT_LE(delay, c.full);
            EXPECT_GE(delay, c.full * 3 / 4);
            seen.insert(delay.count());
        }
        // Jittered: not one wait for every station and event.
        EXPECT_GT(seen.size(), 100u);
    }
}

} // namespace
