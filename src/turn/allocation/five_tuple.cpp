#include "turn/allocation/five_tuple.h"

namespace turn::allocation {

std::string FiveTuple::Fingerprint() const {
  return fmt::format("{}_{}_{}", Protocol, SrcAddr, DstAddr);
}

}  // namespace turn::allocation
