// Where engine events go on their way to the seller's Telegram bot. The remote implements it; until it is
// installed, events go nowhere.
#pragma once
#include <string>

#include "base/json.h"

namespace zf {

class RemoteSink {
 public:
  virtual ~RemoteSink() = default;
  virtual void emit(const std::string& kind, const Json& data) = 0;
};

}  // namespace zf
