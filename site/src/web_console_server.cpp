/*
 * Runs an HTTP or TLS server whose sockets are handled on one I/O thread. An accepted connection
 * becomes a session that reads a request, has a worker thread produce the answer, and writes it
 * back on the I/O thread; the events path instead turns the session into a stream fed by state
 * subscriptions. Pending handlers own the sessions, while the shared core keeps weak pointers to
 * count them, shed the longest-waiting one or close them at shutdown. Start must succeed before
 * anything is served, and Stop winds down in a fixed order: subscriptions, sockets, workers, then
 * the I/O thread.
 */
#include "web_console_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>

#include "web_console_json.h"
#include "web_console_settings.h"

namespace qxr::site {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 8192;
// Checked after parsing, because the parser limits the header as a whole: a 3000-byte target fits
// under 8192 and is refused only by this limit.
constexpr std::size_t kTargetLimit = 2048;
constexpr std::size_t kBodyLimit = 16384;
// Counted in frames, not bytes, and the frame being written counts too, since it stays in the
// queue until its write ends.
constexpr std::size_t kStreamQueueLimit = 512;

const char* ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// Counts the entries of /proc/self/fd. Where that directory cannot be opened the result is 0, so
// Start then computes the connection limit as if nothing were open.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
        count -= 3;  // ".", ".." and the directory's own descriptor
    }
    return std::max(count, 0);
}

// Host header of a request to a loopback-bound console: a loopback name or address only.
bool LoopbackHost(const std::string& host) {
    // The port is cut off before comparing: "localhost:8080" becomes "localhost" and "[::1]:8080"
    // becomes "::1". An IPv6 address needs its brackets, as a bare "::1" would be cut at its last
    // colon to ":".
    std::string name = host;
    if (!name.empty() && name[0] == '[') {
        std::size_t close = name.find(']');
        if (close == std::string::npos) return false;
        name = name.substr(1, close - 1);
    } else {
        std::size_t colon = name.rfind(':');
        if (colon != std::string::npos) name.resize(colon);
    }
    return name == "localhost" || IsLoopbackAddress(name);
}

}  // namespace

// Builds the answer by hand so that it can be sent where no parsed request exists, even on a
// socket without a session. The body is made first because Content-Length is its size in bytes. It
// announces Connection: close, so a caller has to end the connection after sending it.
std::string RawHttpAnswer(int status, const std::string& reason) {
    JsonOut body;
    body.BeginObject().Key("error").String(reason).EndObject();
    return "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
           "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
           "Content-Length: " +
           std::to_string(body.str().size()) + "\r\nConnection: close\r\n\r\n" + body.str();
}

namespace {

// A request line the parser refused: tells a bad line ending, a space or a missing version
// (HTTP/0.9) in it (400) from a well-formed but unknown version (505).
ConsoleParseRefusal StartLineRefusal(const std::string& buffered) {
    // Without a newline the search gives npos and substr takes all that is buffered, so an
    // incomplete line is judged as far as it came.
    std::size_t end = buffered.find('\n');
    std::string line = buffered.substr(0, end);
    if (end != std::string::npos && (line.empty() || line.back() != '\r'))
        return {400, "lines end with CR LF"};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // count as a control character.
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return {400, "a NUL or a control character in the request line"};
    // Splits at each single space and keeps empty parts, so the count tells the mistakes apart:
    // "GET /" gives two parts, "GET /a b HTTP/1.1" gives four, and "GET / " gives three with an
    // empty version.
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= line.size()) {
        std::size_t space = line.find(' ', at);
        parts.push_back(
            line.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (parts.size() == 2) return {400, "a request line needs a version (HTTP/1.0 or HTTP/1.1)"};
    if (parts.size() != 3)
        return {400, "a request line is METHOD PATH VERSION: a space in the path?"};
    const std::string& version = parts[2];
    // Needs exactly the shape HTTP/digit.digit: "HTTP/2.0" gets 505, while "HTTP/2" is too short
    // and falls through to 400.
    if (version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 &&
        std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
        std::isdigit(static_cast<unsigned char>(version[7])))
        return {505, "only HTTP/1.0 and HTTP/1.1 are served"};
    return {400, "malformed version in the request line"};
}

}  // namespace

// Maps a read error to an answer, testing specific errors before the general category check near
// the end. An error that matches nothing, such as one from the socket or TLS layer, gives status 0
// and a silent close.
ConsoleParseRefusal RefusalForParseError(const boost::system::error_code& ec,
                                         const std::string& buffered, bool request_line_read) {
    // The peer is gone or the session cancelled its own read, so nobody is left to answer. OnRead
    // turns a cancel made by the request timer into a timeout beforehand, otherwise a 408 would be
    // lost here.
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        return {0, ""};
    if (ec == beast::error::timeout) {
        // An idle connection simply ends; a request begun and not finished is told.
        if (buffered.empty() && !request_line_read) return {0, ""};
        return {408, "the request did not arrive in time"};
    }
    // The parser consumes the request line once it has read it: a header over the limit
    // before that is an over-long request line.
    if (ec == http::error::header_limit) {
        if (!request_line_read) return {414, "the request line is longer than 2 KiB"};
        return {431, "the header is longer than 8 KiB"};
    }
    if (ec == http::error::body_limit) return {413, "the body is longer than 16 KiB"};
    // These errors do not say what was wrong with the line, so the raw bytes are examined again.
    // For a bad target this works only while the request line is still in the buffer.
    if (ec == http::error::bad_version || ec == http::error::bad_line_ending ||
        (ec == http::error::bad_target && !request_line_read))
        return StartLineRefusal(buffered);
    if (ec == http::error::bad_content_length) return {400, "bad Content-Length"};
    if (ec == http::error::bad_target)
        return {400, "bad request target (a space, a NUL or a control character)"};
    // The peer ended the connection in the middle of a message, which is treated like any other
    // departure.
    if (ec == http::error::partial_message) return {0, ""};
    // The error code is made only to get at Beast's HTTP error category: the remaining protocol
    // errors get a 400 with the library's text.
    if (ec.category() == http::make_error_code(http::error::bad_method).category())
        return {400, "malformed request: " + ec.message()};
    return {0, ""};
}

// --- sessions --------------------------------------------------------------------------

struct SessionBase {
    virtual ~SessionBase() = default;
    // Called on the I/O thread, by MakeRoom, by Stop's posted handler and by the session's own
    // handlers. It can come more than once for one session, so an implementation has to tolerate
    // repeats.
    virtual void Close() = 0;
    bool waiting = true;  // no request being handled or streamed: may make room
    // Restarted by each Read, so it measures the present wait and not the age of the connection.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// State shared by the server object, the sessions and the pending handlers. Each of them holds it
// by shared pointer, so the I/O context outlives the handlers that post to it.
struct ConsoleServer::Core : std::enable_shared_from_this<ConsoleServer::Core> {
    Core(ConsoleApi& a, ConsoleState& s, Options o)
        : api(a), state(s), options(std::move(o)), acceptor(io), retry(io) {}

    ConsoleApi& api;
    ConsoleState& state;
    Options options;
    // Must stay declared before acceptor and retry, which the constructor builds from it.
    asio::io_context io;
    asio::thread_pool workers{2};
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    // Set by Start when a certificate is configured; OnAccept picks the plain or the TLS session
    // by whether it holds a value.
    std::optional<asio::ssl::context> tls;
    // Taken from the bound address in Start; while true, OnRead checks the Host header of each
    // request it has parsed.
    bool loopback = true;
    int limit = 256;
    // A spare descriptor on /dev/null, or -1 when not held. Giving it up lets one more connection
    // be accepted after descriptors have run out.
    int reserve_fd = -1;
    std::list<std::weak_ptr<SessionBase>> sessions;  // I/O thread only
    // Guards tickets, which the I/O thread changes as streams come and go and the thread calling
    // Stop walks through and clears.
    std::mutex tickets_mutex;
    std::set<int> tickets;  // live-update subscriptions, dropped at Stop
    // Atomic because the I/O thread increments them while the public accessors may read them from
    // another thread.
    std::atomic<std::uint64_t> shed{0}, backoffs{0};
    std::atomic<bool> stopping{false};

    void Accept();
    void OnAccept(boost::system::error_code ec, tcp::socket socket);
    bool MakeRoom();
    // Drops expired entries before counting. A closed session still counts until its last handler
    // has run and released it.
    int Live() {
        sessions.remove_if([](const std::weak_ptr<SessionBase>& s) { return s.expired(); });
        return static_cast<int>(sessions.size());
    }
    // Converts through a double duration, so fractions survive: 0.5 becomes half a second.
    std::chrono::steady_clock::duration Timeout() const {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.request_timeout));
    }
};

namespace {

// One connection, plain or TLS by Stream. A handler that captures a shared pointer keeps it alive;
// once no such handler is pending the session is destroyed. Its stream is used on the I/O thread
// only, and a worker does no more than call the API and post the result back.
template <class Stream>
class HttpSession : public SessionBase, public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    HttpSession(Stream stream, std::shared_ptr<ConsoleServer::Core> core, std::string client)
        : stream_(std::move(stream)), core_(std::move(core)), client_(std::move(client)) {}

    // Covers a session that ends without Close, so that its subscription does not outlive it.
    ~HttpSession() override { Unsubscribe(); }

    void Start() {
        // A plain stream can read at once. TLS has to finish its handshake first, under the same
        // timeout as a request, and the session may be shed meanwhile because waiting starts out
        // true.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            Read();
        } else {
            beast::get_lowest_layer(stream_).expires_after(core_->Timeout());
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return self->Close();
                                        self->Read();
                                    });
        }
    }

    // Cancelling the timers and closing the socket makes pending operations complete with an
    // error, and those handlers then release the session. Errors from shutdown are ignored since
    // the peer may already be gone.
    void Close() override {
        Unsubscribe();
        if (request_timer_) request_timer_->cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

  private:
    void Read() {
        waiting = true;
        since = std::chrono::steady_clock::now();
        // A Beast parser serves a single message, so each request gets a new one. buffer_ is kept,
        // because it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        // The stream's own expiry would close the socket before a 408 could be written: a
        // timer of the session's cancels the read instead.
        beast::get_lowest_layer(stream_).expires_never();
        timed_out_ = false;
        if (!request_timer_) request_timer_.emplace(core_->io);
        // Bounds the idle wait and the arrival of the request together: with a 10 second timeout,
        // a kept-alive connection that sends nothing is closed after 10 seconds.
        request_timer_->expires_after(core_->Timeout());
        // Holds a weak pointer, so the timer alone does not keep a session alive. The flag is set
        // before the cancel because OnRead uses it to tell an expiry from a cancel made by Close.
        request_timer_->async_wait(
            [weak = std::weak_ptr<HttpSession>(this->shared_from_this())](beast::error_code ec) {
                auto self = weak.lock();
                if (ec || !self) return;
                self->timed_out_ = true;
                beast::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
            });
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->OnRead(ec);
                         });
    }

    void OnRead(beast::error_code ec) {
        if (request_timer_) request_timer_->cancel();
        if (ec) {
            if (timed_out_ && ec == asio::error::operation_aborted) {
                // A cancelled TLS read leaves the stream unusable: just close it.
                if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) return Close();
                ec = beast::error::timeout;
            }
            std::string buffered = beast::buffers_to_string(buffer_.data());
            // The target is filled in when the request line is parsed, so a non-empty one shows
            // that the line has been consumed.
            const bool line_read = !parser_->get().target().empty();
            ConsoleParseRefusal refusal = RefusalForParseError(ec, buffered, line_read);
            if (refusal.status == 0) return Close();
            return WriteRawAndClose(RawHttpAnswer(refusal.status, refusal.reason));
        }
        // From here until the next Read, MakeRoom passes this session over.
        waiting = false;
        const auto& request = parser_->get();
        if (request.version() != 10 && request.version() != 11)
            return WriteRawAndClose(RawHttpAnswer(505, "only HTTP/1.0 and HTTP/1.1 are served"));
        if (request.target().size() > kTargetLimit)
            return WriteRawAndClose(RawHttpAnswer(414, "the request line is longer than 2 KiB"));
        // Copies the fields out of the parser, whose strings are views into its own storage, so
        // that the worker thread never touches the parser.
        ConsoleRequest r;
        r.method = std::string(request.method_string());
        r.target = std::string(request.target());
        r.body = request.body();
        r.content_type = std::string(request[http::field::content_type]);
        r.cookie = std::string(request[http::field::cookie]);
        r.csrf = std::string(request["X-CSRF-Token"]);
        r.origin = std::string(request[http::field::origin]);
        r.host = std::string(request[http::field::host]);
        r.client = client_;
        // These three are kept in the session because Write runs later, when only the API's
        // response is passed to it.
        keep_alive_ = request.keep_alive();
        version_ = request.version();
        head_ = request.method() == http::verb::head;
        if (core_->loopback && !LoopbackHost(r.host))
            return WriteRawAndClose(
                RawHttpAnswer(403, "this console answers to a loopback Host only"));
        // Compares the whole target, so the events path with a query string goes to the workers
        // like other requests.
        if (r.target == ConsoleApi::kEventsPath && request.method() == http::verb::get) {
            // The session check reads the auth table only: quick enough for the I/O thread.
            if (!core_->api.MayRead(r.cookie))
                return WriteRawAndClose(
                    RawHttpAnswer(401, "log in first: this console is reached from the network"));
            return StartStream();
        }
        beast::get_lowest_layer(stream_).expires_never();
        // Handling may block, and on the I/O thread that would stall every connection. The
        // captured session stays alive until the answer is posted back.
        asio::post(core_->workers, [self = this->shared_from_this(), r = std::move(r)] {
            ConsoleResponse response;
            // An exception leaving a pool thread would end the process, so it becomes a 500
            // answer.
            try {
                response = self->core_->api.Handle(r);
            } catch (const std::exception& e) {
                response = ErrorResponse(500, std::string("internal error: ") + e.what());
            }
            // Returns to the I/O thread because the stream must not be used from two threads at
            // once.
            asio::post(self->core_->io, [self, response = std::move(response)]() mutable {
                self->Write(std::move(response));
            });
        });
    }

    static void SecurityHeaders(http::fields& f) {
        f.set("X-Content-Type-Options", "nosniff");
        f.set("Referrer-Policy", "no-referrer");
        f.set("X-Frame-Options", "DENY");
        // Scripts and styles load from the console's own origin only, so inline ones do not run in
        // its pages; images may also be data: URLs.
        f.set("Content-Security-Policy",
              "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
              "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    }

    void Write(ConsoleResponse response) {
        // Stop has closed or is closing the connection; returning drops this handler's hold on the
        // session.
        if (core_->stopping) return;
        auto message = std::make_shared<http::response<http::string_body>>();
        message->version(version_);
        message->result(static_cast<unsigned>(response.status));
        message->set(http::field::content_type, response.content_type);
        message->set(http::field::cache_control, "no-store");
        SecurityHeaders(message->base());
        // Uses insert, not set, so that a repeated name such as Set-Cookie keeps all its values.
        for (const auto& header : response.headers) message->insert(header.first, header.second);
        message->keep_alive(keep_alive_);
        std::size_t size = response.body.size();
        message->body() = std::move(response.body);
        // Sets Content-Length from the body, so it must follow the move. For HEAD the body is then
        // emptied and the saved size put back: a 120-byte answer is announced as 120 with no body
        // sent.
        message->prepare_payload();
        if (head_) {
            message->body().clear();
            message->content_length(size);
        }
        beast::get_lowest_layer(stream_).expires_after(core_->Timeout());
        // The handler shares ownership of the message, which has to live until the asynchronous
        // write is over.
        http::async_write(
            stream_, *message,
            [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
                if (ec || !self->keep_alive_) return self->Close();
                self->Read();
            });
    }

    // Answers a request the parser refused, then lets the peer read it: the write side is
    // shut first and what the peer still sends is drained for a moment, so that the close
    // does not reset the connection before the answer is read.
    void WriteRawAndClose(std::string text) {
        // Also set here so that a session refused by the parser is not picked by MakeRoom before
        // its answer is out.
        waiting = false;
        auto data = std::make_shared<std::string>(std::move(text));
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        asio::async_write(
            stream_, asio::buffer(*data),
            [self = this->shared_from_this(), data](beast::error_code ec, std::size_t) {
                if (ec) return self->Close();
                self->Drain();
            });
    }

    // Repeats until the peer closes, a read takes longer than a second, or the 65th read
    // completes, so a peer that keeps sending cannot hold the session open. It reads below the TLS
    // layer, which is enough because the bytes are thrown away.
    void Drain() {
        auto& layer = beast::get_lowest_layer(stream_);
        beast::error_code ignored;
        layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
        layer.expires_after(std::chrono::seconds(1));
        layer.async_read_some(asio::buffer(drain_),
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec || ++self->drained_ > 64) return self->Close();
                                  self->Drain();
                              });
    }

    void StartStream() {
        beast::get_lowest_layer(stream_).expires_never();
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        auto core = core_;
        // The callback may run on another thread, so it only posts the frame to the I/O thread. It
        // holds the session weakly, so a subscription does not keep a closed page alive. Frames
        // posted from now on run after this method returns, which puts the response header queued
        // below ahead of them.
        ticket_ = core_->state.Subscribe([weak, core](const ConsoleState::Frame& frame) {
            asio::post(core->io, [weak, frame] {
                if (auto self = weak.lock()) self->Enqueue(frame);
            });
        });
        {
            // Recorded so that Stop can end the subscription from its own thread.
            std::lock_guard<std::mutex> lock(core_->tickets_mutex);
            core_->tickets.insert(ticket_);
        }
        // No Content-Length is given, so the body lasts as long as the connection. The retry field
        // asks the browser to wait 1000 ms before reconnecting.
        std::string header =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
            "retry: 1000\n\n";
        Enqueue(std::make_shared<const std::string>(std::move(header)));
        heartbeat_.emplace(core_->io);
        Heartbeat();
    }

    // Sends the clock event at once and again each second, which also gives a quiet stream a
    // regular write that fails when the peer is gone.
    void Heartbeat() {
        JsonOut data;
        data.BeginObject().Key("time").Int(core_->state.Now()).EndObject();
        Enqueue(std::make_shared<const std::string>("event: clock\ndata: " + data.str() + "\n\n"));
        heartbeat_->expires_after(std::chrono::seconds(1));
        // The pending heartbeat is what keeps a stream's session alive between frames; Close
        // cancels it, which lets the session go.
        heartbeat_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
            // The error alone is not enough: Enqueue may have closed the session just before this
            // wait was set, too late for the cancel to reach it. The flag then ends the chain a
            // second later.
            if (ec || self->closed_) return;
            self->Heartbeat();
        });
    }

    void Enqueue(const ConsoleState::Frame& frame) {
        if (closed_) return;
        // With 512 frames queued, the next one closes the session. The queue is left as it is,
        // because the write in flight still points into its first frame.
        if (queue_.size() >= kStreamQueueLimit) return Close();  // a reader that does not keep up
        queue_.push_back(frame);
        // A size of 1 means no write was in flight. Otherwise the running write's handler goes on
        // to this frame; two writes at once would mix their bytes.
        if (queue_.size() == 1) WriteNext();
    }

    // Writes one frame, allowing it 30 seconds. The frame stays at the front until the write
    // completes, since the buffer refers to its text without copying it.
    void WriteNext() {
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
        asio::async_write(stream_, asio::buffer(*queue_.front()),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->queue_.pop_front();
                              if (!self->queue_.empty()) self->WriteNext();
                          });
    }

    // Called by Close and by the destructor, so it must be repeatable: ticket 0 stands for no
    // subscription. After Stop has dropped the tickets, the state is given this one a second time.
    void Unsubscribe() {
        closed_ = true;
        if (heartbeat_) heartbeat_->cancel();
        if (ticket_ == 0) return;
        core_->state.Unsubscribe(ticket_);
        std::lock_guard<std::mutex> lock(core_->tickets_mutex);
        core_->tickets.erase(ticket_);
        ticket_ = 0;
    }

    Stream stream_;
    std::shared_ptr<ConsoleServer::Core> core_;
    std::string client_;
    // Lives across requests, unlike the parser, so bytes read past the end of one message are not
    // lost.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keep_alive_ = false;
    bool head_ = false;
    unsigned version_ = 11;
    int ticket_ = 0;
    bool closed_ = false;
    std::deque<ConsoleState::Frame> queue_;
    std::optional<asio::steady_timer> heartbeat_;
    std::optional<asio::steady_timer> request_timer_;
    bool timed_out_ = false;
    char drain_[1024];
    int drained_ = 0;
};

}  // namespace

// Keeps a single accept outstanding. OnAccept has to arrange the next one on each path except
// shutdown, or the server stops taking connections.
void ConsoleServer::Core::Accept() {
    acceptor.async_accept(
        [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
            self->OnAccept(ec, std::move(socket));
        });
}

bool ConsoleServer::Core::MakeRoom() {
    // The oldest connection that is only waiting (for its first request, or idle between
    // requests) goes; a request being answered or a live stream stays.
    std::shared_ptr<SessionBase> oldest;
    for (const auto& weak : sessions) {
        auto s = weak.lock();
        // The strict comparison keeps the earlier entry of the list when two sessions began
        // waiting at the same instant.
        if (s && s->waiting && (!oldest || s->since < oldest->since)) oldest = s;
    }
    if (!oldest) return false;
    oldest->Close();
    ++shed;
    return true;
}

void ConsoleServer::Core::OnAccept(boost::system::error_code ec, tcp::socket socket) {
    // Returns without a new accept, which ends the loop and lets the I/O thread run out of work.
    if (stopping || !acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory ||
        ec == boost::system::error_code(ENFILE, boost::system::system_category())) {
        // Out of descriptors (the process's or the system's): give the reserve back to take a
        // waiting connection and turn it away, free an idle one, and wait a moment before
        // accepting again. The accept must not wait: the error comes with no connection
        // queued as well, and a blocking accept would hold this thread until a client came.
        ++backoffs;
        // Without the reserve it is not known whether a client waits: make room as before.
        bool client_waiting = reserve_fd < 0;
        if (reserve_fd >= 0) {
            ::close(reserve_fd);
            reserve_fd = -1;
            boost::system::error_code accept_ec;
            tcp::socket turned_away(io);
            acceptor.non_blocking(true, accept_ec);
            if (!accept_ec) acceptor.accept(turned_away, accept_ec);
            if (!accept_ec) {
                std::string answer =
                    RawHttpAnswer(503, "the console is out of connections; try again");
                boost::system::error_code ignored;
                asio::write(turned_away, asio::buffer(answer), ignored);
                turned_away.shutdown(tcp::socket::shutdown_both, ignored);
                ++shed;
                client_waiting = true;
            }
        }
        // Room for the clients that come, only when one was there: with none queued the
        // descriptors went elsewhere, and shedding would close a connection in the middle of
        // its first request, every retry.
        if (client_waiting) MakeRoom();
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
            if (wait_ec || self->stopping) return;
            // The reserve is taken back before the next accept, which could otherwise use up the
            // last free descriptor. If the open fails, the value stays -1 and is tried again after
            // a later backoff.
            if (self->reserve_fd < 0) self->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            self->Accept();
        });
        return;
    }
    if (ec) {
        // Another accept failure (a connection aborted while queued): try the next one.
        Accept();
        return;
    }
    // At a limit of 256 with 256 live sessions, the oldest waiting one is closed and the newcomer
    // admitted. If all are busy or streaming, the newcomer gets the 503.
    if (Live() >= limit && !MakeRoom()) {
        std::string answer = RawHttpAnswer(503, "the console is out of connections; try again");
        boost::system::error_code ignored;
        socket.non_blocking(false, ignored);
        asio::write(socket, asio::buffer(answer), ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        ++shed;
        Accept();
        return;
    }
    // The peer may have disconnected already, in which case its address cannot be read and "?"
    // stands in for it.
    boost::system::error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    std::string client = peer_ec ? std::string("?") : peer.address().to_string();
    std::shared_ptr<SessionBase> session;
    if (tls) {
        auto s = std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls),
            shared_from_this(), client);
        s->Start();
        session = s;
    } else {
        auto s = std::make_shared<HttpSession<beast::tcp_stream>>(
            beast::tcp_stream(std::move(socket)), shared_from_this(), client);
        s->Start();
        session = s;
    }
    // Stored as a weak pointer: the handler registered by the session's Start is what keeps it
    // alive after this method returns.
    sessions.push_back(session);
    Accept();
}

ConsoleServer::ConsoleServer(ConsoleApi& api, ConsoleState& state, Options options)
    : core_(std::make_shared<Core>(api, state, std::move(options))) {}

ConsoleServer::~ConsoleServer() { Stop(); }

// Prepares everything that can fail before the thread is started, so a false return leaves no
// thread running and Stop has nothing to do.
bool ConsoleServer::Start(std::string* error) {
    Core& core = *core_;
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(core.options.bind, ec);
    if (ec) {
        *error = "console: \"" + core.options.bind + "\" is not an address";
        return false;
    }
    core.loopback = address.is_loopback();
    if (!core.options.tls_cert.empty()) {
        try {
            core.tls.emplace(asio::ssl::context::tls_server);
            // The context method negotiates the version, so the old protocols are switched off one
            // by one, leaving TLS 1.2 and later.
            core.tls->set_options(asio::ssl::context::default_workarounds |
                                  asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                  asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                                  asio::ssl::context::single_dh_use);
            core.tls->use_certificate_chain_file(core.options.tls_cert);
            core.tls->use_private_key_file(core.options.tls_key, asio::ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            *error = "console: cannot load the TLS certificate " + core.options.tls_cert +
                     " or key " + core.options.tls_key + ": " + e.code().message();
            core.tls.reset();
            return false;
        }
    }
    try {
        tcp::endpoint endpoint(address, core.options.port);
        core.acceptor.open(endpoint.protocol());
        // Lets a restarted server bind again while connections of the previous run linger in
        // TIME_WAIT.
        core.acceptor.set_option(tcp::acceptor::reuse_address(true));
        core.acceptor.bind(endpoint);
        core.acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
        *error = "console: cannot listen on " + core.options.bind + ":" +
                 std::to_string(core.options.port) + ": " + e.code().message();
        return false;
    }
    // Read back from the socket because a configured port of 0 lets the system choose one.
    port_ = core.acceptor.local_endpoint().port();
    // Each connection takes one descriptor; leave room for what else the process opens.
    core.limit = core.options.max_connections;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // With a soft limit of 64 and 12 descriptors open, 64 - 12 - 16 leaves room for 36
        // connections. With 1024 the room is 996, and a configured maximum of 256 stands.
        long room = static_cast<long>(files.rlim_cur) - OpenDescriptors() - 16;
        // The floor of 4 keeps the console reachable even when the computed room is tiny or
        // negative.
        core.limit = static_cast<int>(std::max(4L, std::min<long>(room, core.limit)));
    }
    core.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Queued before the thread starts, since run() returns at once when the context has no work.
    core.Accept();
    thread_ = std::thread([core = core_] { core->io.run(); });
    return true;
}

// Does nothing when the thread never started or was already joined, which makes a second call and
// the destructor harmless. It must not be called from the I/O thread, which cannot join itself.
void ConsoleServer::Stop() {
    if (!thread_.joinable()) return;
    // Set before anything is closed, so that handlers running meanwhile neither accept again nor
    // write an answer.
    core_->stopping = true;
    {
        // Live pages stop receiving before the I/O context goes away.
        std::lock_guard<std::mutex> lock(core_->tickets_mutex);
        for (int ticket : core_->tickets) core_->state.Unsubscribe(ticket);
        core_->tickets.clear();
    }
    // The acceptor, the timer and the session list belong to the I/O thread, so they are closed
    // there and not from the calling thread.
    asio::post(core_->io, [core = core_] {
        boost::system::error_code ignored;
        core->acceptor.close(ignored);
        core->retry.cancel();
        for (const auto& weak : core->sessions)
            if (auto s = weak.lock()) s->Close();
    });
    // Waits for requests already handed to the pool, so Stop takes as long as the slowest of them.
    core_->workers.join();
    // Every connection is closed and every timer bounded: the I/O thread runs out of work and
    // ends by itself, releasing the sessions (each holds the core).
    thread_.join();
    // A worker that finished after the I/O thread ran out of work left its answer queued;
    // run it now (it sees stopping) so that no session keeps the core alive.
    core_->io.restart();
    // Needs the restart above: a context whose run() ended for lack of work stays stopped, and
    // poll() would return without running anything.
    core_->io.poll();
    // Closed only after the join, because the I/O thread also opens and closes this descriptor.
    if (core_->reserve_fd >= 0) ::close(core_->reserve_fd);
    core_->reserve_fd = -1;
}

// Meaningful after Start, which computes the value; before that it is the default of 256, whatever
// the options say.
int ConsoleServer::connection_limit() const { return core_->limit; }
std::uint64_t ConsoleServer::shed_connections() const { return core_->shed; }
std::uint64_t ConsoleServer::accept_backoffs() const { return core_->backoffs; }

}  // namespace qxr::site
