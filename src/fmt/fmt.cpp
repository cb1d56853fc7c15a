// The compiled part of the formatting library, for builds that link
// statically: Debian ships that part only as a shared library. Its header
// holds every definition; the two templates below are the ones the header
// leaves to be instantiated where the library is built.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
