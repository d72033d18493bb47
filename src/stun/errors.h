// Fixed error values of the STUN codec; callers compare them by identity
// (`err == stun::ErrAttributeNotFound` or `err.Is(...)`).
#pragma once

#include "common/error.h"

#include <string>
#include <string_view>

namespace stun {

using common::Error;

inline const Error ErrAttributeNotFound = Error::New("attribute not found");
inline const Error ErrUnexpectedHeaderEOF = Error::New("unexpected EOF: not enough bytes to read header");
// End of input inside a value (short XOR address, short ChannelData frame).
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error ErrAttributeSizeInvalid = Error::New("attribute size is invalid");
inline const Error ErrAttributeSizeOverflow = Error::New("attribute size overflow");
inline const Error ErrBadIPLength = Error::New("invalid length of IP value");
inline const Error ErrNoDefaultReason = Error::New("no default reason for ErrorCode");
inline const Error ErrIntegrityMismatch = Error::New("integrity check failed");
inline const Error ErrFingerprintMismatch = Error::New("fingerprint check failed");
inline const Error ErrFingerprintBeforeIntegrity = Error::New("FINGERPRINT before MESSAGE-INTEGRITY attribute");

// Every malformed-input error (a DecodeErr) wraps this value, so callers can
// test `err.Is(stun::ErrBadFormat)`; its own text is never printed.
inline const Error ErrBadFormat = Error::New("BadFormat");

// Where a decoding error happened: "message/cookie", "attribute/value", ...
struct DecodeErrPlace {
  std::string Parent;
  std::string Children;

  std::string String() const { return Parent + "/" + Children; }
};

// A malformed-input description; `Err()` turns it into an Error whose text is
// "BadFormat for <parent>/<children>: <message>" and which wraps ErrBadFormat.
struct DecodeErr {
  DecodeErrPlace Place;
  std::string Message;

  std::string Text() const { return "BadFormat for " + Place.String() + ": " + Message; }
  Error Err() const { return Error::Wrap(Text(), ErrBadFormat); }
};

inline Error newDecodeErr(std::string_view parent, std::string_view children, std::string_view message) {
  return DecodeErr{{std::string(parent), std::string(children)}, std::string(message)}.Err();
}

inline Error newAttrDecodeErr(std::string_view children, std::string_view message) {
  return newDecodeErr("attribute", children, message);
}

}  // namespace stun
