// {fmt}'s compiled part, built into our own libraries from the headers Debian
// ships rather than loaded as its shared object. The browser starts the
// extension once per one-shot message, and the shared object alone would bring
// the C++ runtime with it (see QuorvaneExtension/CMakeLists.txt): every start
// paid for mapping and relocating both. These are the definitions that
// <fmt/format.h> leaves to the library; a newer {fmt} that leaves others shows
// as an undefined symbol at the link.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
