// The program's identity and version, fixed at build time.
#pragma once

namespace zf {

inline constexpr const char* APP_NAME = "Zelvar FunPay";
inline constexpr const char* APP_ID = "Zelvar.FunPay";
inline constexpr const char* APP_VERSION = "2.1.0";

}  // namespace zf
