// Owners of OpenSSL objects: one deleter for every kind, so that an owner is declared with the
// free function OpenSSL pairs with the object's constructor and nothing else.
#pragma once

#include <memory>

namespace fenra {

// Frees with Free; its result, where it has one (BIO_free's), tells nothing a destructor could
// act on.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const noexcept {
    (void)Free(p);
  }
};

// OpenSslPtr<X509, X509_free>, OpenSslPtr<BIO, BIO_free>; a free "function" that OpenSSL defines
// as a macro (sk_X509_free) needs a function of ours to stand for it.
template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace fenra
