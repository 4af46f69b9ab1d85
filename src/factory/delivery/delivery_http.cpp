// https:// and http:// destinations: each event an HTTP POST of its
// document through libcurl, with the headers of Standard Webhooks 1.0:
// webhook-id (the event's id, the same on every try), webhook-timestamp
// (the try's time, Unix seconds) and, with a secret, webhook-signature
// ("v1," and the base64 HMAC-SHA256 of "id.timestamp.body" under the
// secret's key, Nettle's).
//
// One easy handle per Deliverer, kept for all its tries, so that libcurl
// keeps the connection to the receiver open between events. Certificates
// and host names are verified (libcurl's default, never turned off);
// redirects are not followed: a receiver that moved is to be fixed in the
// URL, not found again on every event.
#include "curl_functions.h"
#include "deliverers.h"

#include "fileio.h"
#include "loaded_library.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <optional>
#include <string_view>
#include <vector>

// The functions are called through pointers to the loaded library, where
// curl.h's checking macros for curl_easy_setopt's arguments cannot apply
// (and would take the pointers' names for calls); the setters below pass
// every value with the type its option takes.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace {

// libcurl, loaded when a run first opens an http(s) destination: linked,
// it and its own libraries (TLS, HTTP/2, IDN, LDAP, SSH: some thirty)
// would be loaded and relocated by every run of the station, most of
// which deliver nothing.
IDPLATE_FUNCTION_TABLE(LibCurl, IDPLATE_CURL_FUNCTIONS);

LibraryFunctions<LibCurl> curl(IDPLATE_CURL_SONAME);

// What a rejection keeps of the answer's body.
constexpr std::size_t kAnswerKept = 200;
// A token or secret file holds one line; a longer file is not the one
// meant.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

struct UrlFree {
    void operator()(CURLU* url) const { curl().curl_url_cleanup(url); }
};
struct EasyFree {
    void operator()(CURL* easy) const { curl().curl_easy_cleanup(easy); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;
using Easy = std::unique_ptr<CURL, EasyFree>;

// The header lines of one request.
class HeaderLines {
public:
    HeaderLines() = default;
    HeaderLines(const HeaderLines&) = delete;
    HeaderLines& operator=(const HeaderLines&) = delete;
    ~HeaderLines() { curl().curl_slist_free_all(list_); }

    // false when libcurl could not take it (out of memory).
    bool add(const std::string& line)
    {
        curl_slist* longer = curl().curl_slist_append(list_, line.c_str());
        if (longer == nullptr)
            return false;
        list_ = longer;
        return true;
    }
    curl_slist* list() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// One part of a parsed URL as it is written there, or nothing.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl().curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    std::string value(text);
    curl().curl_free(text);
    return value;
}

// libcurl's messages start with a capital, this program's with a lower
// case letter; an acronym ("SSL certificate problem") stays as it is.
std::string asMessage(std::string text)
{
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// The first line of a file's text, without its line end.
std::string_view firstLine(std::string_view text)
{
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    return text;
}

Result<std::string> readFirstLine(const std::string& flag, const std::string& path)
{
    auto text = readSmallFile(path, kKeyFileLimit);
    if (!text)
        return refusal(text.error().wrap(flag).message());
    return std::string(firstLine(text.value()));
}

// The key of a Standard Webhooks secret, "whsec_" and the key in base64;
// nothing for anything else. Nettle's decoder passes over blanks, which no
// secret holds: they are refused first.
std::optional<std::string> secretKey(std::string_view secret)
{
    constexpr std::string_view prefix = "whsec_";
    if (!secret.starts_with(prefix))
        return std::nullopt;
    const std::string_view base64 = secret.substr(prefix.size());
    if (base64.empty() || base64.find_first_of(" \t\n\v\f\r") != std::string_view::npos)
        return std::nullopt;
    std::string key(BASE64_DECODE_LENGTH(base64.size()), '\0');
    base64_decode_ctx decoder;
    base64_decode_init(&decoder);
    std::size_t length = key.size();
    if (!base64_decode_update(&decoder, &length, reinterpret_cast<std::uint8_t*>(key.data()),
                              base64.size(), base64.data()) ||
        !base64_decode_final(&decoder) || length == 0)
        return std::nullopt;
    key.resize(length);
    return key;
}

const std::uint8_t* bytes(std::string_view text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// "v1," and the base64 HMAC-SHA256 of "id.timestamp.body" under key.
std::string webhookSignature(std::string_view key, std::string_view id, std::string_view timestamp,
                             std::string_view body)
{
    hmac_sha256_ctx hmac;
    hmac_sha256_set_key(&hmac, key.size(), bytes(key));
    for (const std::string_view part :
         {id, std::string_view("."), timestamp, std::string_view("."), body})
        hmac_sha256_update(&hmac, part.size(), bytes(part));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&hmac, sizeof digest, digest);
    char text[BASE64_ENCODE_RAW_LENGTH(SHA256_DIGEST_SIZE)];
    base64_encode_raw(text, sizeof digest, digest);
    return "v1," + std::string(text, sizeof text);
}

// Keeps the first kAnswerKept bytes of the answer's body and reads the
// rest to its end, so that the connection stays usable.
std::size_t keepAnswer(char* data, std::size_t size, std::size_t count, void* kept)
{
    auto& answer = *static_cast<std::string*>(kept);
    const std::size_t length = size * count;
    if (answer.size() < kAnswerKept)
        answer.append(data, std::min(length, kAnswerKept - answer.size()));
    return length;
}

class HttpDeliverer final : public Deliverer {
public:
    HttpDeliverer(Url url, Easy easy, std::string name, std::string authorization, std::string key,
                  const DeliveryOptions& options)
            : url_(std::move(url)), easy_(std::move(easy)), name_(std::move(name)),
              authorization_(std::move(authorization)), key_(std::move(key)),
              connectTimeout_(options.connectTimeout), timeLimit_(options.timeLimit)
    {}

    // The options every try shares, set once on the handle: CURLE_OK, or
    // libcurl's code for the first it refuses.
    CURLcode setUp(const DeliveryOptions& options);

    Attempt deliver(const Delivery& delivery) override;
    const std::string& name() const override { return name_; }

private:
    CURLcode set(CURLoption option, long value)
    {
        return curl().curl_easy_setopt(easy_.get(), option, value);
    }
    CURLcode setPointer(CURLoption option, const void* value)
    {
        return curl().curl_easy_setopt(easy_.get(), option, value);
    }
    CURLcode setSize(CURLoption option, curl_off_t value)
    {
        return curl().curl_easy_setopt(easy_.get(), option, value);
    }
    CURLcode setWriter(curl_write_callback writer)
    {
        return curl().curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, writer);
    }

    Url url_; // the handle reads it on every try
    Easy easy_;
    std::string name_;
    std::string authorization_; // the header line, or nothing
    std::string key_;           // the signing key, or nothing
    std::chrono::milliseconds connectTimeout_, timeLimit_;
    std::string answer_;
    char errorText_[CURL_ERROR_SIZE] = {};
};

long asMilliseconds(std::chrono::milliseconds duration)
{
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

// libcurl asks this while a try goes on, at least once a second: a
// nonzero answer gives the try up.
int givenUp(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

CURLcode HttpDeliverer::setUp(const DeliveryOptions& options)
{
    // libcurl keeps copies of the texts it is given.
    const std::string userAgent = "idplate-factory/" IDPLATE_VERSION;
    for (const CURLcode code : {
             setPointer(CURLOPT_CURLU, url_.get()),
             // HTTP and HTTPS only, whatever else this libcurl speaks.
             setPointer(CURLOPT_PROTOCOLS_STR, "http,https"),
             set(CURLOPT_POST, 1L),
             set(CURLOPT_FOLLOWLOCATION, 0L),
             // No signals: the sender is one thread of the station among
             // others, and libcurl's alarm for a name lookup would reach
             // any of them. Debian's libcurl resolves names on a thread of
             // its own, within the same timeouts.
             set(CURLOPT_NOSIGNAL, 1L),
             setPointer(CURLOPT_USERAGENT, userAgent.c_str()),
             options.caFile.empty() ? CURLE_OK : setPointer(CURLOPT_CAINFO, options.caFile.c_str()),
             setPointer(CURLOPT_ERRORBUFFER, errorText_),
             setWriter(keepAnswer),
             setPointer(CURLOPT_WRITEDATA, &answer_),
         })
        if (code != CURLE_OK)
            return code;
    return CURLE_OK;
}

Attempt HttpDeliverer::deliver(const Delivery& delivery)
{
    if (!wellFormedEventId(delivery.eventId))
        return malformedEventId();
    const std::string timestamp = std::to_string(std::time(nullptr));
    HeaderLines headers;
    bool made = headers.add("Content-Type: application/json") &&
                headers.add("webhook-id: " + delivery.eventId) &&
                headers.add("webhook-timestamp: " + timestamp) &&
                // A body of more than a kilobyte would otherwise wait for a
                // "100 Continue" that not every receiver sends.
                headers.add("Expect:");
    if (made && !key_.empty())
        made = headers.add("webhook-signature: " +
                           webhookSignature(key_, delivery.eventId, timestamp, delivery.document));
    if (made && !authorization_.empty())
        made = headers.add(authorization_);
    if (!made)
        return {AttemptResult::TryAgain, "out of memory for the request's headers", 0, {}};

    // The options' bounds, or what is left of the try's own time.
    std::chrono::milliseconds connectTimeout = connectTimeout_, timeLimit = timeLimit_;
    if (delivery.until != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            delivery.until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {AttemptResult::TryAgain, "no time was left for a try", 0, {}};
        connectTimeout = std::min(connectTimeout, left);
        timeLimit = std::min(timeLimit, left);
    }
    set(CURLOPT_CONNECTTIMEOUT_MS, asMilliseconds(connectTimeout));
    set(CURLOPT_TIMEOUT_MS, asMilliseconds(timeLimit));
    // The progress function costs a call now and then; only a try that
    // can be given up pays it.
    const bool stoppable = delivery.stop.stop_possible();
    set(CURLOPT_NOPROGRESS, stoppable ? 0L : 1L);
    if (stoppable) {
        curl().curl_easy_setopt(easy_.get(), CURLOPT_XFERINFOFUNCTION, givenUp);
        setPointer(CURLOPT_XFERINFODATA, &delivery.stop);
    }

    answer_.clear();
    errorText_[0] = '\0';
    setPointer(CURLOPT_HTTPHEADER, headers.list());
    setPointer(CURLOPT_POSTFIELDS, delivery.document.data());
    setSize(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(delivery.document.size()));
    const CURLcode code = curl().curl_easy_perform(easy_.get());
    // The lines go with this try; the handle must not point at them.
    setPointer(CURLOPT_HTTPHEADER, nullptr);
    setPointer(CURLOPT_POSTFIELDS, nullptr);
    setPointer(CURLOPT_XFERINFODATA, nullptr);

    // A failure after the status came (an answer cut short) is tried
    // again too: the receiver drops the repeat by its id. libcurl's
    // messages name the host and port, never the URL's password or query,
    // nor a header.
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return {AttemptResult::TryAgain, "the try was given up as the sender stopped", 0, {}};
    if (code != CURLE_OK) {
        const char* why = errorText_[0] != '\0' ? errorText_ : curl().curl_easy_strerror(code);
        return {AttemptResult::TryAgain, asMessage(why), 0, {}};
    }
    long answered = 0;
    curl().curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &answered);
    const auto status = static_cast<unsigned>(answered);
    Attempt attempt{AttemptResult::Rejected, "answered with status " + std::to_string(status),
                    status, answer_};
    if (status >= 200 && status < 300)
        attempt = {AttemptResult::Delivered, {}, status, answer_};
    else if ((status >= 500 && status < 600) || status == 408 || status == 429)
        attempt.result = AttemptResult::TryAgain;
    // A redirect, or an interim answer given as the last one, is no
    // answer to the event: someone must fix the URL or the receiver.
    else if (status >= 300 && status < 400)
        attempt.error += ", a redirect, which is not followed";
    else if (status < 200)
        attempt.error += ", not a final answer";
    return attempt;
}

} // namespace

Result<std::unique_ptr<Deliverer>> openHttpDeliverer(const DeliveryOptions& options)
{
    const std::string& destination = options.destination;
    const std::string scheme = (destination[4] == 's' || destination[4] == 'S') ? "https" : "http";
    if (auto error = curl.load())
        return error->wrap("-notify " + scheme + "://");
    // Once, before any other thread uses libcurl: not every libcurl sets
    // itself up safely from several threads at once.
    static const CURLcode initialised = curl().curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK)
        return Error("-notify " + scheme +
                     "://: libcurl: " + asMessage(curl().curl_easy_strerror(initialised)));

    // libcurl takes "https:///boards" for the host "boards"; someone who
    // wrote it meant a host and left it out.
    const std::string_view rest = std::string_view(destination).substr(scheme.size() + 3);
    const std::string noHost = "-notify: the " + scheme + ":// URL names no host";
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#')
        return refusal(noHost);
    Url url(curl().curl_url());
    if (!url)
        return Error("-notify " + scheme + "://: out of memory");
    const CURLUcode parsed = curl().curl_url_set(url.get(), CURLUPART_URL, destination.c_str(), 0);
    if (parsed == CURLUE_NO_HOST)
        return refusal(noHost);
    if (parsed != CURLUE_OK)
        return refusal("-notify: the " + scheme +
                       ":// URL is not valid: " + asMessage(curl().curl_url_strerror(parsed)));
    const auto port = urlPart(url.get(), CURLUPART_PORT);
    std::string name = urlPart(url.get(), CURLUPART_SCHEME).value_or(scheme) + "://" +
                       urlPart(url.get(), CURLUPART_HOST).value_or("") + (port ? ":" + *port : "") +
                       urlPart(url.get(), CURLUPART_PATH).value_or("/");

    std::string authorization;
    if (!options.tokenFile.empty()) {
        auto token = readFirstLine("-notify-token-file", options.tokenFile);
        if (!token)
            return token.error();
        if (token.value().empty())
            return refusal("-notify-token-file " + options.tokenFile + ": the first line is empty");
        if (std::any_of(token.value().begin(), token.value().end(),
                        [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); }))
            return refusal("-notify-token-file " + options.tokenFile +
                           ": the token holds a control character");
        authorization = "Authorization: Bearer " + token.value();
    }
    std::string key;
    if (!options.secretFile.empty()) {
        auto secret = readFirstLine("-notify-secret-file", options.secretFile);
        if (!secret)
            return secret.error();
        auto decoded = secretKey(secret.value());
        if (!decoded)
            return refusal("-notify-secret-file " + options.secretFile +
                           ": not a secret (whsec_ and the key in base64)");
        key = std::move(*decoded);
    }
    // libcurl reads the CA's file when it first connects; one that cannot
    // be read is refused now, not on every event.
    if (!options.caFile.empty()) {
        auto ca = File::openRead(options.caFile);
        if (!ca)
            return refusal(ca.error().wrap("-notify-ca").message());
    }

    Easy easy(curl().curl_easy_init());
    if (!easy)
        return Error("-notify " + name + ": libcurl: out of memory");
    auto deliverer = std::make_unique<HttpDeliverer>(
        std::move(url), std::move(easy), name, std::move(authorization), std::move(key), options);
    if (const CURLcode code = deliverer->setUp(options); code != CURLE_OK)
        return Error("-notify " + name +
                     ": libcurl: " + asMessage(curl().curl_easy_strerror(code)));
    return std::unique_ptr<Deliverer>(std::move(deliverer));
}
