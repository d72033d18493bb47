/*
 * Converts ChannelData frames between wire bytes and a record whose Data is a view, either into
 * the record's own Raw or into memory the caller must keep alive. Decoding only positions that
 * view, while encoding builds the frame in Raw and leaves Data pointing there. Copying and
 * re-encoding therefore first test where Data points.
 */
#include "turn/proto/channel_data.h"

#include "stun/byteorder.h"
#include "stun/message.h"

#include <cstring>
#include <functional>

namespace turn::proto {

namespace {

// std::less gives a total order even for pointers into unrelated buffers, where plain < is
// unspecified.
bool within(const uint8_t* p, const uint8_t* base, size_t n) {
  return base != nullptr && std::less_equal<const uint8_t*>()(base, p) && std::less<const uint8_t*>()(p, base + n);
}

}  // namespace

bool IsChannelData(std::span<const uint8_t> b) {
  if (b.size() < channelDataHeaderSize) return false;
  // The size check above keeps this subtraction from wrapping. Surplus bytes pass: length 5 in a
  // 12-byte buffer is fine, as 5 <= 8.
  if (stun::getU16(b.data() + 2) > b.size() - channelDataHeaderSize) return false;
  return isChannelNumberValid(stun::getU16(b.data()));
}

ChannelData::ChannelData(const ChannelData& other)
    : Data(other.Data), Length(other.Length), Number(other.Number), Raw(other.Raw) {
  // The copied span still points into other's storage, so it is moved to the same offset in this
  // Raw; a span over external memory stays shared.
  if (!Data.empty() && within(Data.data(), other.Raw.data(), other.Raw.size())) {
    Data = std::span<const uint8_t>(Raw.data() + (Data.data() - other.Raw.data()), Data.size());
  }
}

ChannelData& ChannelData::operator=(const ChannelData& other) {
  if (this == &other) return *this;
  Raw = other.Raw;
  Length = other.Length;
  Number = other.Number;
  Data = other.Data;
  if (!Data.empty() && within(Data.data(), other.Raw.data(), other.Raw.size())) {
    Data = std::span<const uint8_t>(Raw.data() + (Data.data() - other.Raw.data()), Data.size());
  }
  return *this;
}

void ChannelData::grow(size_t n) { Raw.resize(Raw.size() + n); }

void ChannelData::WriteHeader() {
  if (Raw.size() < channelDataHeaderSize) Raw.resize(channelDataHeaderSize);
  stun::putU16(Raw.data(), Number);
  stun::putU16(Raw.data() + 2, static_cast<uint16_t>(Data.size()));
}

void ChannelData::Encode() {
  const size_t n = Data.size();
  // For 5 data bytes, 4 + 5 = 9 is padded to 12, leaving 3 bytes to zero.
  const size_t total = stun::nearestPaddedValueLength(channelDataHeaderSize + n);
  if (n > 0 && within(Data.data(), Raw.data(), Raw.size())) {
    // Re-encoding our own data: move it behind the header inside Raw.
    const size_t off = static_cast<size_t>(Data.data() - Raw.data());
    if (Raw.size() < off + n) Raw.resize(off + n);
    // Growth must precede the move: 8 bytes at offset 0 end at 12 once shifted. It may also
    // reallocate, hence the saved offset.
    if (Raw.size() < total) Raw.resize(total);
    std::memmove(Raw.data() + channelDataHeaderSize, Raw.data() + off, n);
    Raw.resize(total);
  } else {
    Raw.clear();
    Raw.resize(total);
    if (n > 0) std::memcpy(Raw.data() + channelDataHeaderSize, Data.data(), n);
  }
  std::memset(Raw.data() + channelDataHeaderSize + n, 0, total - channelDataHeaderSize - n);
  Data = std::span<const uint8_t>(Raw.data() + channelDataHeaderSize, n);
  WriteHeader();
}

Error ChannelData::Decode() { return Decode(Raw); }

Error ChannelData::Decode(std::span<const uint8_t> frame) {
  if (frame.size() < channelDataHeaderSize) return stun::ErrUnexpectedEOF;
  Number = stun::getU16(frame.data());
  Length = stun::getU16(frame.data() + 2);
  Data = frame.subspan(channelDataHeaderSize);
  if (!Number.Valid()) return ErrInvalidChannelNumber;
  const auto length = static_cast<size_t>(Length);
  // Drops padding: length 5 with 8 bytes after the header keeps 5. Length 10 fails below, with the
  // fields already overwritten.
  if (length < Data.size()) Data = Data.first(length);
  if (length > Data.size()) return ErrBadChannelDataLength;
  return {};
}

// Number keeps its previous value.
void ChannelData::Reset() {
  Raw.clear();
  Data = {};
  Length = 0;
}

}  // namespace turn::proto
