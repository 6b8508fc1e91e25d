/*
 * Defines the x86 and AArch64 decoders so that each ignores its arguments and returns a
 * value-initialized FunctionModeEffect.
 */
#include "mode_effect.h"
namespace mode_effect_detail {
FunctionModeEffect mode_effect_x86(const std::uint8_t*, std::size_t, bool) { return {}; }
FunctionModeEffect mode_effect_aarch64(const std::uint8_t*, std::size_t) { return {}; }
}
