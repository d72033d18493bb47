#include "stun_logger.h"

#include "common/base64.h"
#include "logging/writer.h"
#include "stun/message.h"

#include <fmt/format.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace app {

namespace {

// The text of a message type ("Binding request"), remembered per thread for
// the few types a server sees, so that printing a message allocates nothing
// once they have been seen. Unusual types beyond the cache are formatted
// each time.
void AppendType(fmt::memory_buffer& out, const stun::MessageType& t) {
  static constexpr size_t kMaxCached = 32;
  thread_local std::vector<std::pair<uint16_t, std::string>> cache;
  const uint16_t key = t.Value();
  for (const auto& [value, text] : cache) {
    if (value == key) {
      out.append(text);
      return;
    }
  }
  std::string text = t.String();
  out.append(text);
  if (cache.size() < kMaxCached) cache.emplace_back(key, std::move(text));
}

}  // namespace

void PrintSTUN(logging::Writer& out, std::string_view direction, std::span<const uint8_t> data) {
  if (!stun::IsMessage(data)) return;
  // Reused per thread: decoding copies the bytes into storage that stays.
  thread_local stun::Message msg;
  thread_local fmt::memory_buffer line;
  if (msg.Write(data)) return;
  // Same text as Message::String: "<type> l=<length> attrs=<count> id=<base64>".
  line.clear();
  line.append(direction);
  AppendType(line, msg.Type);
  fmt::format_to(std::back_inserter(line), " l={} attrs={} id=", msg.Length, msg.Attributes.size());
  common::AppendBase64(line, msg.TransactionID);
  line.append(std::string_view(" \n"));
  // One Write per line, so lines of concurrent writers never mix.
  (void)out.Write(std::string_view(line.data(), line.size()));
}

std::shared_ptr<logging::QueuedWriter> TraceOutput() {
  static auto* out = new std::shared_ptr<logging::QueuedWriter>(
      std::make_shared<logging::QueuedWriter>(STDOUT_FILENO, kTraceQueueBytes, "trace", kTraceGather));
  return *out;
}

asio::awaitable<common::ReadFromResult> stunLogger::ReadFrom(std::span<uint8_t> buf) {
  common::ReadFromResult r = co_await conn_->ReadFrom(buf);
  if (!r.err) PrintSTUN(*out_, "Inbound STUN: ", buf.first(std::min(r.n, buf.size())));
  co_return r;
}

asio::awaitable<common::Error> stunLogger::ReadEach(size_t maxSize, common::DatagramFn fn) {
  co_return co_await batch_->ReadEach(maxSize, [&](const common::Datagram& d) {
    if (!d.truncated) PrintSTUN(*out_, "Inbound STUN: ", d.data);
    fn(d);
  });
}

common::IoResult stunLogger::WriteTo(std::span<const uint8_t> data, const common::Addr& to) {
  common::IoResult r = conn_->WriteTo(data, to);
  if (!r.err) PrintSTUN(*out_, "Outbound STUN: ", data);
  return r;
}

}  // namespace app
