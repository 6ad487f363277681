#pragma once
// One owner for each libcrypto type the core uses, so every object is freed
// by its own release function on every path. Internal to the core's crypto
// code (crypto.cpp, minisign.cpp); public headers stay free of OpenSSL.
//
// Thread-safe as far as the object is: an instance is not shared.

#include <openssl/evp.h>

#include <memory>

namespace quilmora {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

}  // namespace quilmora
