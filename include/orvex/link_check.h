// container_of for the links of the intrusive containers (list, hash list, red-black tree,
// lock-less list nodes): the pointer given must have the type of the member named, so that
// passing the wrong kind of link is a compile error.
#pragma once
#include <orvex/kernel.h>

#ifdef __cplusplus
namespace orvex::link_detail
{
template <typename T> struct bare {
	using type = T;
};
template <typename T> struct bare<const T> {
	using type = T;
};
template <typename T> struct bare<volatile T> {
	using type = T;
};
template <typename T> struct bare<const volatile T> {
	using type = T;
};
template <typename A, typename B> struct same {
	static constexpr bool value = false;
};
template <typename A> struct same<A, A> {
	static constexpr bool value = true;
};
} // namespace orvex::link_detail

template <typename M, typename P> static __always_inline P *__link_check(P *p)
{
	using namespace orvex::link_detail;
	static_assert(same<typename bare<M>::type, typename bare<P>::type>::value,
		      "pointer does not match the type of the link member");
	return p;
}
#define __link_member_type(type, member) __typeof__(((type *)nullptr)->member)
#define __link_container_of(ptr, type, member)                                                     \
	container_of(__link_check<__link_member_type(type, member)>(ptr), type, member)
#endif
