/*
 * Serves the live page from one background thread that waits on a wake-up handle, the listening
 * socket and every client socket. Lines written to lines() gather in LineBuffer; each flush
 * publishes the whole ones. publish parses a line, folds it into LiveState and queues it as an
 * event for every streaming client, all under the mutex, and then wakes the thread to write. Each
 * connection gets one request: a page file, the snapshot, the yield, or an /events stream that
 * starts with a snapshot and then receives every published line plus heartbeats. Clients that
 * close, stall past their deadline or overflow their buffer are dropped; destroying the server
 * stops the thread, which gives queued bytes closingBound to leave.
 */
#include "serve/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <streambuf>
#include <thread>

#include "os/listen.h"
#include "report/json_events.h"
#include "serve/http.h"
#include "serve/live_state.h"
#include "serve/page.h"

namespace boardflash {

namespace {

double monotonicSeconds() {
    // A steady clock for deadlines and batching, which changes to the wall clock do not move.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double secondsSince1970() {
    // The wall clock, used only to place the program's start for LiveState.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One connection; it lives in clients and is read and changed only with the mutex held.
struct Client {
    Socket socket;
    std::string in;          // the request head so far
    std::string out;         // bytes waiting to leave
    bool answered = false;   // the request is read; nothing more is read but a close
    bool streaming = false;  // on /events
    bool closing = false;    // closes once out has left
    bool gone = false;       // to be dropped now
    double deadline = 0;     // for the head; then for out to move on
};

// Collects what a JsonStream writes; each flush publishes the whole lines.
class LineBuffer : public std::streambuf {
public:
    // publish_ runs on whichever thread flushes the stream, inside sync.
    explicit LineBuffer(std::function<void(const std::string&)> publish) : publish_(std::move(publish)) {}

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            pending_.push_back(static_cast<char>(c));
        }
        // not_eof keeps the stream from ever seeing a failed write.
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        pending_.append(data, static_cast<std::size_t>(size));
        return size;
    }
    int sync() override {
        std::size_t start = 0;
        // Only whole lines leave: pending "a\nb\nc" publishes "a" and "b" and keeps "c" for a
        // later flush.
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            publish_(pending_.substr(start, end - start));
        }
        pending_.erase(0, start);
        return 0;
    }

private:
    std::function<void(const std::string&)> publish_;
    std::string pending_;
};

// The shortest time between two rounds of writes.
constexpr double batchGap = 0.01;

// Sent with the page files only; the policy limits the page to its own script, style and
// connections, all served below.
constexpr const char* securityHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n";

}  // namespace

struct LiveServer::Impl {
    // Members are built in declaration order, so state can read the member facts; the thread
    // starts only once every member exists.
    Impl(const ServeAddress& address, LiveFacts given, ServeLimits bounds)
        : listener(listenTcp(address.host, address.port)),
          loopback(isLoopback(address.host)),
          facts(std::move(given)),
          limits(bounds),
          state(facts.boards, secondsSince1970() - facts.elapsed(), static_cast<bool>(facts.yield)),
          buffer([this](const std::string& line) { publish(line); }),
          stream(&buffer) {
        thread = std::thread([this] { serve(); });
    }

    ~Impl() {
        // The wake-up lets the wait return at once; join completes before any member the thread
        // uses is destroyed.
        stopping = true;
        wakeup.wake();
        thread.join();
    }

    void publish(const std::string& line) {
        Json object;
        try {
            object = Json::parse(line);
        } catch (const Json::exception&) {
            return;  // only whole objects are told
        }
        // The message is built outside the lock, which is then held only for the state and the
        // queues.
        const std::string message = eventMessage(line);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            state.take(object);
            for (Client& client : clients) {
                if (!client.streaming || client.gone) {
                    continue;
                }
                // A message never goes out in part, so no page sees a torn event.
                if (client.out.size() + message.size() > limits.buffer) {
                    client.gone = true;  // it reconnects, to a fresh snapshot
                    continue;
                }
                queue(client, message, monotonicSeconds());
            }
        }
        // Only the first publish after a drain writes to the wake-up handle; serve clears
        // wakePending when it drains.
        if (!wakePending.exchange(true)) {
            wakeup.wake();
        }
    }

    // Bytes for a client; its clock starts when its queue stops being empty.
    void queue(Client& client, const std::string& bytes, double now) const {
        if (client.out.empty()) {
            // Later writes that move bytes push the deadline on, so a client is dropped only when
            // its bytes have not moved for three heartbeats.
            client.deadline = now + 3 * limits.heartbeat;
        }
        client.out += bytes;
    }

    std::string snapshotLine() const {
        // The snapshot's own fields are merged after v, type and time.
        Json object{{"v", jsonVersion}, {"type", "snapshot"}, {"time", rounded(facts.elapsed(), 3)}};
        const Json fields = state.snapshotFields();
        for (const auto& [key, value] : fields.items()) {
            object[key] = value;
        }
        return jsonLine(object);
    }

    // The answer to a whole request head; called with the lock held.
    void answer(Client& client, const HttpRequest& request) {
        client.answered = true;
        // Every answer closes its connection, except a GET of /events, which clears closing below.
        client.closing = true;
        const bool head = request.method == "HEAD";
        if (request.method != "GET" && !head) {
            client.out = httpResponse(405, "text/plain; charset=utf-8", "Only GET and HEAD: nothing here changes.\n",
                                      false, "Allow: GET, HEAD\r\n");
            return;
        }
        // A page on the loopback answers only names of the loopback: another
        // site's page that a name points here cannot read it.
        if (loopback && !isLoopback(request.host)) {
            client.out = httpResponse(403, "text/plain; charset=utf-8", "Ask for this page by 127.0.0.1 or localhost.\n", head);
            return;
        }
        const std::string& path = request.path;
        if (path == "/" || path == "/index.html") {
            client.out = httpResponse(200, "text/html; charset=utf-8", pageHtml(), head, securityHeaders);
        } else if (path == "/page.js") {
            client.out = httpResponse(200, "text/javascript; charset=utf-8", pageScript(), head, securityHeaders);
        } else if (path == "/page.css") {
            client.out = httpResponse(200, "text/css; charset=utf-8", pageStyle(), head, securityHeaders);
        } else if (path == "/state.json") {
            client.out = httpResponse(200, "application/json", snapshotLine() + "\n", head);
        } else if (path == "/yield.json" && facts.yield) {
            client.out = httpResponse(200, "application/json", facts.yield(), head);
        } else if (path == "/events") {
            // This client is not streaming yet, so it is not in the count.
            const auto streams = static_cast<std::size_t>(
                std::count_if(clients.begin(), clients.end(), [](const Client& c) { return c.streaming && !c.gone; }));
            if (streams >= limits.streams) {
                client.out = httpResponse(503, "text/plain; charset=utf-8",
                                          "Too many pages are watching this run; close one and reload.\n", head,
                                          "Retry-After: 10\r\n");
            } else if (head) {
                // A HEAD gets the stream's head only and closes, since closing stays set.
                client.out = eventStreamHead();
            } else {
                client.streaming = true;
                client.closing = false;
                // The lock held here is the one publish takes, so no published message can come
                // between the snapshot and the stream; retry asks the browser to reconnect after
                // 2000 ms.
                client.out = eventStreamHead() + "retry: 2000\n\n" + eventMessage(snapshotLine());
                // out is set directly rather than through queue, so the deadline is set here.
                client.deadline = monotonicSeconds() + 3 * limits.heartbeat;
            }
        } else {
            client.out = httpResponse(404, "text/plain; charset=utf-8", "Not found.\n", head);
        }
    }

    void readFrom(Client& client) {
        char bytes[4096];
        for (;;) {
            // -1 ends this round of reading and keeps the client; 0 and any other negative value
            // mean the connection ended.
            const long n = receiveSome(client.socket, bytes, sizeof bytes);
            if (n == -1) {
                return;
            }
            if (n <= 0) {
                // Closed: a stream's reader is gone; an answer still leaves.
                client.gone = client.streaming || !client.answered || n == -2;
                return;
            }
            if (client.answered) {
                continue;  // one request per connection; more is not read
            }
            client.in.append(bytes, static_cast<std::size_t>(n));
            // The whole head so far is parsed again after each read; reading stops once the head
            // exceeds the limit, so in stays bounded.
            const HeadRead read = readRequestHead(client.in);
            if (read.state == HeadState::complete) {
                answer(client, read.request);
            } else if (read.state != HeadState::incomplete) {
                client.answered = true;
                client.closing = true;
                client.out = read.state == HeadState::tooLarge
                                 ? httpResponse(431, "text/plain; charset=utf-8", "Request head too large.\n", false)
                                 : httpResponse(400, "text/plain; charset=utf-8", "Bad request.\n", false);
            }
        }
    }

    void writeTo(Client& client, double now) {
        while (!client.out.empty()) {
            const long n = sendSome(client.socket, client.out.data(), client.out.size());
            if (n < 0) {
                client.gone = true;
                return;
            }
            // A send of zero means the socket takes nothing now; the rest waits for the next
            // round.
            if (n == 0) {
                return;
            }
            client.out.erase(0, static_cast<std::size_t>(n));
            client.deadline = now + 3 * limits.heartbeat;  // it reads: it lives
        }
        if (client.closing) {
            // A closing client is shut down only after its last byte has left.
            shutdownSend(client.socket);
            client.gone = true;
        }
    }

    void accept(double now) {
        // Accepting goes on until acceptTcp returns a socket that tests false.
        for (Socket socket; (socket = acceptTcp(listener));) {
            Client client;
            client.socket = std::move(socket);
            client.deadline = now + limits.requestBound;
            // Over the limit, one 503 is tried without waiting, and the socket is closed when
            // client goes out of scope.
            if (clients.size() >= limits.connections) {
                const std::string busy =
                    httpResponse(503, "text/plain; charset=utf-8", "Too many connections.\n", false);
                sendSome(client.socket, busy.data(), busy.size());
                continue;
            }
            clients.push_back(std::move(client));
        }
    }

    void serve() {
        double nextBeat = monotonicSeconds() + limits.heartbeat;
        double lastRound = 0;
        std::vector<SocketWatch> watches;
        while (!stopping) {
            // News wakes the wait at most once per batchGap: the objects of
            // many boards leave together, in fewer writes.
            const double sinceRound = monotonicSeconds() - lastRound;
            const bool batching = sinceRound < batchGap;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                // The order is fixed: the wake-up handle first, then the listener, then clients in
                // list order, which the walk below relies on; the wake-up is not watched while
                // batching, so news waits out the gap.
                watches.assign(1, SocketWatch{wakeup.handle(), !batching});
                watches.push_back(SocketWatch{listener.handle(), true});
                for (const Client& client : clients) {
                    watches.push_back(SocketWatch{client.socket.handle(), true, !client.out.empty()});
                }
            }
            // While batching, the wait lasts the rest of the gap; otherwise at most 0.25 s or one
            // heartbeat, so deadlines and heartbeats are checked in time.
            waitSockets(watches, batching ? batchGap - sinceRound : std::min(0.25, limits.heartbeat));
            // The lock is held for the whole round, so publish waits for it to end.
            const std::lock_guard<std::mutex> lock(mutex);
            const double now = monotonicSeconds();
            if (watches[0].readable) {
                // Clearing wakePending before draining means a publish after this point wakes the
                // next wait.
                wakePending = false;
                wakeup.drain();
                lastRound = now;
            }
            const bool beat = now >= nextBeat;
            if (beat) {
                nextBeat = now + limits.heartbeat;
            }
            auto watch = watches.begin() + 2;
            for (Client& client : clients) {
                // Clients accepted in this round have no watch yet.
                const bool watched = watch != watches.end() && watch->handle == client.socket.handle();
                if (watched && (watch->readable || watch->broken)) {
                    readFrom(client);
                }
                if (watched) {
                    ++watch;
                }
                // The 16 bytes cover ": heartbeat\n\n", a comment line that SSE readers skip; it
                // is queued only if it fits the buffer.
                if (beat && client.streaming && client.out.size() + 16 <= limits.buffer) {
                    queue(client, ": heartbeat\n\n", now);
                }
                if (!client.gone) {
                    writeTo(client, now);
                }
                // No head in time, or a stream whose bytes have not moved on
                // for three heartbeats: the client is gone.
                if (now > client.deadline && (!client.answered || !client.out.empty())) {
                    client.gone = true;
                }
            }
            // Removal comes after the walk, so the watch iterator above never meets a missing
            // client.
            clients.remove_if([](const Client& client) { return client.gone; });
            if (watches[1].readable) {
                // New clients join after the walk and get their first watch next round.
                accept(now);
            }
        }
        finish();
    }

    // What is queued gets a short while to leave; then every connection closes.
    void finish() {
        const double until = monotonicSeconds() + limits.closingBound;
        for (;;) {
            std::vector<SocketWatch> watches;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                const double now = monotonicSeconds();
                for (Client& client : clients) {
                    // Every client, streaming ones too, is shut down as soon as its queue empties.
                    client.closing = true;
                    if (!client.gone) {
                        writeTo(client, now);
                    }
                }
                clients.remove_if([](const Client& client) { return client.gone; });
                if (clients.empty() || now >= until) {
                    // At the bound, the remaining clients are dropped with whatever bytes they
                    // still had queued.
                    clients.clear();
                    return;
                }
                for (const Client& client : clients) {
                    // Only writability matters now; nothing more is read.
                    watches.push_back(SocketWatch{client.socket.handle(), false, true});
                }
            }
            // The wait lasts at most 50 ms, so the bound is checked often.
            waitSockets(watches, std::min(0.05, until - monotonicSeconds()));
        }
    }

    Socket listener;
    bool loopback;
    LiveFacts facts;
    ServeLimits limits;
    Wakeup wakeup;
    std::mutex mutex;
    std::list<Client> clients;
    LiveState state;
    LineBuffer buffer;
    std::ostream stream;
    std::atomic<bool> stopping{false};
    std::atomic<bool> wakePending{false};  // a wake-up is on its way
    std::thread thread;
};

LiveServer::LiveServer(const ServeAddress& address, LiveFacts facts, ServeLimits limits)
    : impl_(std::make_unique<Impl>(address, std::move(facts), limits)) {}

LiveServer::~LiveServer() = default;

std::uint16_t LiveServer::port() const {
    // The bound port, which is the one the system chose when port 0 was asked for.
    return boundPort(impl_->listener);
}

// Takes a line directly, bypassing the stream's buffer.
void LiveServer::publish(const std::string& line) {
    impl_->publish(line);
}

std::ostream& LiveServer::lines() {
    // Text written here is published on each flush, on the writing thread, one event per whole
    // line.
    return impl_->stream;
}

}  // namespace boardflash
