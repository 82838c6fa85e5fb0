/*
 * Runs HTTP(S) requests on one worker thread per session through a libcurl multi handle. A task's
 * resume or cancel only queues it in the shared UrlSessionState (toStart, toCancel,
 * cancelEverything) under its mutex and wakes the worker. run takes the queues, builds each
 * transfer in startTransfer, drives curl, and turns each finished transfer into a response or
 * Error in finishTransfer. Every path that ends a task goes through deliver, which completes the
 * task once and hands its completion to the delegate queue or calls it directly. After
 * invalidation the worker leaves its loop once nothing is queued or active, then releases the
 * multi handle itself.
 */
#include "platform/net/url_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/crypto/crypto_library.h"
#include "platform/net/url_error_table.h"

namespace platform {
namespace {

// ASCII lower-casing through unsigned char, so bytes above 0x7F never reach tolower as negative
// values; header names are compared through it.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// call_once makes the crypto setup and the global curl init run a single time, however many
// sessions are built and from whichever thread builds the first.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ensureCryptoLibrary();  // before the client starts it with an exit handler of its own
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

// Case-insensitive lookup that returns the first matching header's value; nullopt when none
// matches.
std::optional<std::string> findHeader(const HttpHeaders& headers, const std::string& name) {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return std::nullopt;
}

// Replaces the first header matching the name regardless of case, keeping that entry's spelling
// and position, and removes any later duplicates; appends a new pair when none matches. Example:
// [A:1, a:2] with setHeader("A","3") gives [A:3].
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  const std::string wanted = lower(name);
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; });
  if (it == headers.end()) {
    headers.emplace_back(name, value);
    return;
  }
  it->second = value;
  headers.erase(std::remove_if(std::next(it), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; }),
                headers.end());
}

namespace {

// Letters, digits and this punctuation list. strchr also finds c == 0 at the string's terminator,
// which is why checkHeaders tests for NUL separately.
bool isTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

// The name as it can be shown in a message: bytes outside printable ASCII as \xNN.
std::string shownName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    // A backslash is escaped too, so a name holding the literal text "\x0d" can't be mistaken for
    // one holding CR. Example: "X-Evil\r\nX-Other" shows as X-Evil\x0d\x0aX-Other.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

// Returns the first problem found. A name is refused when it is empty or holds a non-token byte. A
// value is refused when it holds a control character other than tab, or DEL. Bytes from 0x80 up
// pass, so UTF-8 values are accepted. The name is shown escaped because it may itself hold CR or
// LF. The value is left out of the message.
Result<void> checkHeaders(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return c != 0 && isTokenChar(static_cast<unsigned char>(c)); }))
      return Error(kURLErrorDomain, url_error::kBadURL,
                   "the header name \"" + shownName(name) + "\" is not a valid name");
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        return Error(kURLErrorDomain, url_error::kBadURL,
                     "the value of the header \"" + name + "\" holds a control character");
  }
  return {};
}

// One transfer in the multi handle.
struct Transfer {
  std::shared_ptr<UrlSessionTask> task;
  CURL* easy = nullptr;
  // Freed in removeTransfer only after the easy handle is cleaned up, since curl refers to the
  // list while the transfer runs.
  curl_slist* headerList = nullptr;
  HttpHeaders responseHeaders;
  std::string data;
  // Set from the request in startTransfer; onBody measures the room left as maxBytes minus
  // data.size().
  std::size_t maxBytes = UrlRequest::kDefaultMaxResponseBytes;
  bool tooLarge = false;  // the body passed maxBytes; the transfer was ended there
  // curl writes its message for a failed transfer here, and finishTransfer passes it as the
  // error's detail. The Transfer sits behind a unique_ptr, so this address stays fixed while curl
  // holds it.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  // Stall detection: the time-out counts from the last byte moved in either direction.
  std::chrono::steady_clock::duration timeout{};
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  // Byte counts last seen by onProgress; any change resets lastActivity.
  curl_off_t lastDown = 0, lastUp = 0;
  bool timedOut = false;
};

// Shared by the session, its tasks (through a weak pointer) and the worker thread, whose own
// strong pointer lets it outlive the UrlSession. mutex guards the queues, active, the flags,
// inFlight, and each task's state_ and completion_. Calls on the multi and easy handles are made
// by the worker outside the lock; curl_multi_wakeup in wake is made under it.
struct UrlSessionState : std::enable_shared_from_this<UrlSessionState> {
  UrlSessionConfiguration config;
  CURLM* multi = nullptr;
  mutable std::mutex mutex;
  // Filled by resume and cancel on any thread and emptied by run on the worker.
  std::vector<std::shared_ptr<UrlSessionTask>> toStart;  // resumed, not in the multi handle yet
  std::vector<std::shared_ptr<UrlSessionTask>> toCancel;
  // Keyed by easy handle so a message from curl_multi_info_read finds its Transfer; each Transfer
  // is owned here until removeTransfer.
  std::map<CURL*, std::unique_ptr<Transfer>> active;
  // Raised in resume and lowered in deliver, only for a task that was Running; runningTaskCount
  // reads it.
  std::size_t inFlight = 0;  // resumed and not completed
  bool invalidated = false;
  bool cancelEverything = false;
  // Set under the lock just before the worker leaves run; after that the worker calls
  // curl_multi_cleanup.
  bool workerDone = false;  // the worker has left its loop; the multi handle is being released
  std::atomic<std::uint64_t> nextId{1};
  std::thread worker;

  // Under the lock, so a wake-up never meets the multi handle the finished worker releases.
  void wake() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!workerDone) curl_multi_wakeup(multi);
  }
  void run();
  void startTransfer(const std::shared_ptr<UrlSessionTask>& task);
  void finishTransfer(CURL* easy, CURLcode result);
  void removeTransfer(CURL* easy);
  void deliver(const std::shared_ptr<UrlSessionTask>& task, std::optional<HttpResponse> response, std::string data,
               std::optional<Error> error);
  static Error cancelledError() { return Error(kURLErrorDomain, url_error::kCancelled, "cancelled"); }
};

namespace {

// Comparing n with the room left, rather than adding it to data.size(), cannot overflow, and
// data.size() never passes maxBytes because appends stay within the room. Example: maxBytes 16384
// with 16000 held leaves 384, so a 1000-byte chunk sets tooLarge. A body exactly at the limit
// brings the room to zero and is taken.
size_t onBody(char* ptr, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->maxBytes - t->data.size()) {
    t->tooLarge = true;
    return 0;  // anything short of n ends the transfer
  }
  t->data.append(ptr, n);
  return n;
}

// Each call carries one header line with its line ending. A status line resets the list, and a
// line without a colon (the blank line that ends the headers) adds nothing. Only leading spaces
// and tabs are cut from the value, and the name is kept as sent. Returning the full size tells
// curl the line was taken.
size_t onHeader(char* ptr, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(ptr, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    t->responseHeaders.clear();  // a new response (after 1xx or a redirect) starts its own list
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    t->responseHeaders.emplace_back(line.substr(0, colon), b == std::string::npos ? std::string() : value.substr(b));
  }
  return size * count;
}

// curl calls this again and again, also while no byte moves, which is what lets a stall be seen.
// Example: with a 300 ms timeout and counts unchanged for 350 ms, timedOut is set and the nonzero
// return aborts the transfer. curl reports that as CURLE_ABORTED_BY_CALLBACK, and finishTransfer
// maps it as a time-out instead.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (down != t->lastDown || up != t->lastUp) {
    t->lastDown = down;
    t->lastUp = up;
    t->lastActivity = now;
    return 0;
  }
  if (now - t->lastActivity > t->timeout) {
    t->timedOut = true;
    return 1;  // aborts the transfer; reported as timed out
  }
  return 0;
}

}  // namespace

// Only the first deliver for a task counts; later calls see Completed and return, so a cancel
// racing a finished transfer still calls the completion once. The completion is moved out under
// the lock and run after the lock is released, so it may call back into the task or the session.
void UrlSessionState::deliver(const std::shared_ptr<UrlSessionTask>& task, std::optional<HttpResponse> response,
                              std::string data, std::optional<Error> error) {
  DataTaskCompletion completion;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (task->state_ == UrlSessionTask::State::Completed) return;
    // A task cancelled while Suspended was never counted, so only a Running task lowers inFlight.
    if (task->state_ == UrlSessionTask::State::Running && inFlight > 0) --inFlight;
    task->state_ = UrlSessionTask::State::Completed;
    completion = std::move(task->completion_);
    task->completion_ = nullptr;
  }
  if (!completion) return;
  auto work = [completion = std::move(completion), response = std::move(response), data = std::move(data),
               error = std::move(error)]() mutable {
    completion(std::move(response), std::move(data), std::move(error));
  };
  // With no delegate queue the completion runs on the calling thread: the worker for transfers it
  // ends, the caller of resume or cancel for tasks refused or cancelled there.
  if (config.delegateQueue)
    config.delegateQueue(std::move(work));
  else
    work();
}

// Runs on the worker. A task that fails here (no easy handle, bad headers) is delivered at once
// and never enters the multi handle or active. Otherwise the Transfer, whose address every
// callback receives, moves into active after curl_multi_add_handle.
void UrlSessionState::startTransfer(const std::shared_ptr<UrlSessionTask>& task) {
  auto transfer = std::make_unique<Transfer>();
  transfer->task = task;
  CURL* easy = curl_easy_init();
  if (!easy) {
    deliver(task, std::nullopt, {}, Error(kURLErrorDomain, url_error::kUnknown, "no transfer"));
    return;
  }
  transfer->easy = easy;
  const UrlRequest& req = task->request();
  // Headers are checked before any option is set or anything is sent, so a CR or LF in a value
  // never reaches the wire as extra header lines.
  if (auto checked = checkHeaders(req.headers); !checked) {
    curl_easy_cleanup(easy);
    deliver(task, std::nullopt, {},
            Error(kURLErrorDomain, url_error::kBadURL, checked.errorMessage() + "; the request was not sent"));
    return;
  }
  transfer->maxBytes = req.maxResponseBytes;
  // A reply that announces its length is refused before its body; one that does not is ended
  // as its body passes the limit (onBody).
  if (req.method != "HEAD")
    curl_easy_setopt(
        easy, CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::size_t>(req.maxResponseBytes, static_cast<std::size_t>(INT64_MAX))));
  // A positive per-request time-out wins over the session's.
  auto timeout = req.timeoutInterval.count() > 0 ? req.timeoutInterval : config.timeoutInterval;
  // Rounds up to whole seconds with a floor of one: 300 ms gives 1, 1500 ms gives 2.
  long timeoutSeconds = std::max<long>(1, static_cast<long>((timeout.count() + 999) / 1000));

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are accepted; any other scheme ends as unsupported, which the error table
  // maps to kUnsupportedURL when no connection was made.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is never followed: it would hand the request's headers (secrets included) and
  // body to whatever host the reply names. The 3xx reply is the response.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // The session's time-out bounds connecting and any stall of the transfer, not its whole length.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // curl also aborts a transfer slower than 1 byte per second for timeoutSeconds, a second bound
  // on stalls.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
  // curl's low-speed check averages over several seconds; the progress callback ends a
  // stalled transfer when the time-out has passed without a byte moving.
  transfer->timeout = timeout;
  // curl calls no progress function unless NOPROGRESS is off, so this is what lets onProgress run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  // No cookie engine: CURLOPT_COOKIEFILE is never set.

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // Any method besides GET and HEAD sends the body: the custom verb replaces POST in the request
    // line, while CURLOPT_POST makes curl send the fields. CURLOPT_POSTFIELDS does not copy, so
    // the body is read from the task's request, which the Transfer keeps alive by holding the
    // task.
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // An explicit size lets the body hold NUL bytes and lets an empty body go out as zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }

  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    if (lower(name) == "content-type") hasContentType = true;
    std::string line = name + ": " + value;
    transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
  }
  // An empty "Expect:" removes curl's own Expect: 100-continue for larger bodies, so the body goes
  // out without waiting for the server's go-ahead.
  transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
  // Without this a POST would claim a form encoding the caller never asked for.
  if (!hasContentType) transfer->headerList = curl_slist_append(transfer->headerList, "Content-Type:");
  // The list stays with the Transfer and is freed in removeTransfer, after the easy handle no
  // longer uses it.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);

  // Both the add and the insert into active happen on the worker, so run reads no curl message for
  // this handle before its Transfer is in active.
  curl_multi_add_handle(multi, easy);
  std::lock_guard<std::mutex> lock(mutex);
  active.emplace(easy, std::move(transfer));
}

// The Transfer is taken out of active under the lock and the curl cleanup is done outside it. A
// handle already removed is ignored, so a cancel and a finish for one transfer clean up once. The
// easy handle leaves the multi handle before it is cleaned up, and the header list is freed only
// after both.
void UrlSessionState::removeTransfer(CURL* easy) {
  std::unique_ptr<Transfer> transfer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = active.find(easy);
    if (it == active.end()) return;
    transfer = std::move(it->second);
    active.erase(it);
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(transfer->headerList);
}

// Status, effective URL and headers are taken only on CURLE_OK; a 3xx or 4xx status is still
// CURLE_OK and comes back as a response. A body past the limit, whether ended in onBody or refused
// by curl from the announced length, gives kDataLengthExceedsMaximum with no response and no data.
// Any other failure goes through the error table, with curl's message as detail.
void UrlSessionState::finishTransfer(CURL* easy, CURLcode result) {
  Transfer* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = active.find(easy);
    if (it == active.end()) return;
    // The pointer is used after the lock is released; only the worker removes entries from active,
    // and this runs on the worker.
    t = it->second.get();
  }
  auto task = t->task;
  std::optional<HttpResponse> response;
  std::optional<Error> error;
  std::string data;
  if (result == CURLE_OK) {
    HttpResponse r;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.statusCode);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    r.url = effective ? effective : task->request().url;
    r.headers = std::move(t->responseHeaders);
    response = std::move(r);
    data = std::move(t->data);
  } else if (t->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    error = Error(kURLErrorDomain, url_error::kDataLengthExceedsMaximum,
                  "the reply is larger than " + std::to_string(t->maxBytes) + " bytes; the transfer was cancelled");
  } else {
    long connectCount = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connectCount);
    char* ip = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    // Either a counted connection or a known peer address shows the server was reached, which
    // urlErrorForCurlCode needs to read an unsupported-protocol result as a bad server reply.
    bool connected = connectCount > 0 || (ip && *ip);
    // A stall abort arrives as CURLE_ABORTED_BY_CALLBACK, which would map to cancelled; timedOut
    // turns it into a time-out.
    error = urlErrorForCurlCode(t->timedOut ? CURLE_OPERATION_TIMEDOUT : result, t->errorBuffer, connected);
  }
  // Released before delivery, so the task is out of active by the time its completion runs.
  removeTransfer(easy);
  deliver(task, std::move(response), std::move(data), std::move(error));
}

// Each pass takes the queued work under the lock, starts tasks, carries out cancellations, drives
// curl, then waits in curl_multi_poll for a wake-up, socket activity or the poll time-out. The
// loop ends only when the session is invalidated and nothing is queued, active or awaiting
// cancellation, so finishTasksAndInvalidate lets running transfers complete first.
void UrlSessionState::run() {
  for (;;) {
    std::vector<std::shared_ptr<UrlSessionTask>> starting, cancelling;
    bool cancelAll;
    {
      std::lock_guard<std::mutex> lock(mutex);
      starting.swap(toStart);
      cancelling.swap(toCancel);
      cancelAll = cancelEverything;
      cancelEverything = false;
      // Set under the same lock wake takes, so no wake-up reaches the multi handle once the worker
      // has decided to leave.
      if (invalidated && starting.empty() && active.empty() && cancelling.empty()) {
        workerDone = true;
        break;
      }
    }
    // A cancel-all taken in the same pass as new tasks cancels those too, without ever starting
    // them.
    for (auto& task : starting) {
      if (cancelAll)
        deliver(task, std::nullopt, {}, cancelledError());
      else
        startTransfer(task);
    }
    if (cancelAll) {
      std::vector<CURL*> all;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [easy, t] : active) all.push_back(easy);
      }
      for (CURL* easy : all) {
        std::shared_ptr<UrlSessionTask> task;
        {
          std::lock_guard<std::mutex> lock(mutex);
          // at() finds the handle: only the worker removes entries, and this loop runs on it.
          task = active.at(easy)->task;
        }
        removeTransfer(easy);
        deliver(task, std::nullopt, {}, cancelledError());
      }
    }
    // Starts come before cancels in a pass, so a task resumed and cancelled between two passes is
    // started and then removed here. A task whose transfer already ended is not found, and deliver
    // returns at once because the task is Completed.
    for (auto& task : cancelling) {
      CURL* found = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [easy, t] : active)
          if (t->task == task) found = easy;
      }
      if (found) removeTransfer(found);
      deliver(task, std::nullopt, {}, cancelledError());
    }

    int running = 0;
    // Moves every transfer as far as it can without blocking; each CURLMSG_DONE read afterwards
    // ends one transfer.
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) finishTransfer(msg->easy_handle, msg->data.result);
    }
    bool busy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      busy = !active.empty();
    }
    // While transfers run, wake often enough for the stall check to be timely.
    curl_multi_poll(multi, nullptr, 0, busy ? 100 : 1000, nullptr);
  }
}

// With the state gone the worker has ended and nothing else writes state_, so it is read without a
// lock; otherwise the session mutex guards it.
UrlSessionTask::State UrlSessionTask::state() const {
  auto session = session_.lock();
  if (!session) return state_;
  std::lock_guard<std::mutex> lock(session->mutex);
  return state_;
}

namespace {

// Guards reads and writes of the single process-wide gate.
std::mutex gateMutex;
UrlRequestGate& requestGate() {
  // Never destroyed: requests still end on other threads while static objects go at exit.
  static auto* const gate = new UrlRequestGate();
  return *gate;
}

// The gate's answer for a request; none when no gate is set.
std::optional<Error> askGate(const UrlRequest& request) {
  // The gate is copied under the lock and called outside it, so a slow gate, or one that calls
  // setUrlRequestGate, holds up no one else.
  UrlRequestGate gate;
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    gate = requestGate();
  }
  return gate ? gate(request) : std::nullopt;
}

}  // namespace

void setUrlRequestGate(UrlRequestGate gate) {
  std::lock_guard<std::mutex> lock(gateMutex);
  requestGate() = std::move(gate);
}

// The gate is asked before the locked state check, so two racing resumes may both ask it; deliver
// and the Suspended check keep the task to one outcome. A refused request completes with the
// gate's error and is never queued. On an invalidated session the task completes as cancelled.
// Otherwise it becomes Running, counts in inFlight and joins toStart before the worker is woken.
void UrlSessionTask::resume() {
  auto session = session_.lock();
  if (!session) return;
  if (state() == State::Suspended) {
    if (auto refused = askGate(request_)) {
      session->deliver(shared_from_this(), std::nullopt, {}, std::move(*refused));
      return;
    }
  }
  bool rejected = false;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    if (state_ != State::Suspended) return;
    if (session->invalidated) {
      rejected = true;  // a task of an invalidated session never runs
    } else {
      state_ = State::Running;
      ++session->inFlight;
      session->toStart.push_back(shared_from_this());
    }
  }
  if (rejected)
    session->deliver(shared_from_this(), std::nullopt, {}, UrlSessionState::cancelledError());
  else
    session->wake();
}

// A Suspended task completes as cancelled at once on the caller's thread. A Running one is queued
// for the worker, which removes its transfer and delivers. A Completed task is left alone.
void UrlSessionTask::cancel() {
  auto session = session_.lock();
  if (!session) return;
  State state;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    state = state_;
    if (state == State::Running) session->toCancel.push_back(shared_from_this());
  }
  if (state == State::Suspended)
    session->deliver(shared_from_this(), std::nullopt, {}, UrlSessionState::cancelledError());
  else if (state == State::Running)
    session->wake();
}

// A maxConnectionsPerHost below 1 is raised to 1. The worker's lambda holds its own shared_ptr to
// the state, so the state and multi handle live until the worker leaves run and cleans up the
// multi handle, even after the UrlSession is gone.
UrlSession::UrlSession(UrlSessionConfiguration configuration)
    : configuration_(std::move(configuration)), state_(std::make_shared<UrlSessionState>()) {
  initCurlOnce();
  state_->config = configuration_;
  state_->multi = curl_multi_init();
  curl_multi_setopt(state_->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(1, configuration_.maxConnectionsPerHost)));
  // The worker keeps the state alive until it has finished every task it was given.
  auto state = state_;
  state_->worker = std::thread([state] {
    state->run();
    curl_multi_cleanup(state->multi);
  });
}

// Invalidating first lets the worker end once its tasks are done. With tasks in flight the thread
// is detached rather than joined. A session destroyed on its own worker, as from a completion run
// there, also detaches, since a thread cannot join itself.
UrlSession::~UrlSession() {
  finishTasksAndInvalidate();
  bool busy = runningTaskCount() > 0;
  // The worker owns what it needs: with transfers still running it finishes them on its own
  // (their completions still run), rather than holding up whoever dropped the session.
  if (busy || state_->worker.get_id() == std::this_thread::get_id())
    state_->worker.detach();
  else if (state_->worker.joinable())
    state_->worker.join();
}

// Ids come from an atomic counter, so concurrent dataTask calls get distinct ids; the task reaches
// the worker only through resume.
std::shared_ptr<UrlSessionTask> UrlSession::dataTask(UrlRequest request, DataTaskCompletion completion) {
  return std::shared_ptr<UrlSessionTask>(
      new UrlSessionTask(state_, state_->nextId.fetch_add(1), std::move(request), std::move(completion)));
}

// Only sets a flag; the worker's next pass cancels what is queued and active, and tasks resumed
// after that pass run normally.
void UrlSession::cancelAllTasks() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelEverything = true;
  }
  state_->wake();
}

// From now on resume refuses new tasks as cancelled; tasks already queued or running are finished
// before the worker ends.
void UrlSession::finishTasksAndInvalidate() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->invalidated = true;
  }
  state_->wake();
}

// Both flags are set in one locked step, so the worker's next pass sees them together.
void UrlSession::invalidateAndCancel() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->invalidated = true;
    state_->cancelEverything = true;
  }
  state_->wake();
}

// Counts resumed tasks whose completion has not been delivered, including those still waiting in
// toStart.
std::size_t UrlSession::runningTaskCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->inFlight;
}

}  // namespace platform
