// What proves a link: its key (the hex text of a key file, mode 0600, that only the link's
// two workstations hold), the handshake in which each end proves the key over both ends'
// fresh nonces, and the MAC that every frame after it carries, keyed with the session key
// the handshake gave and numbered per direction, so that nothing is replayed or injected.
// HMAC-SHA256 and the random bytes come from OpenSSL's libcrypto.
#pragma once
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/lan/lan_frames.h"

constexpr uint32_t LINK_NONCE_BYTES = 32;
constexpr uint32_t LINK_MAC_BYTES = 32;
constexpr uint32_t LINK_KEY_BYTES = 32;      // a generated key
constexpr uint32_t LINK_KEY_MIN_BYTES = 16;  // a key statement gives at least this much
constexpr uint32_t LINK_KEY_MAX_BYTES = 64;

using LinkNonce = std::array<uint8_t, LINK_NONCE_BYTES>;
using LinkMac = std::array<uint8_t, LINK_MAC_BYTES>;

// Which end sent a frame: the end that connected or the end that accepted.
enum LinkRole : uint8_t { LINK_CONNECTOR = 'C', LINK_ACCEPTOR = 'A' };

namespace lan_auth_detail {

struct Part {
  const void* data;
  size_t length;
};

inline LinkMac hmac(const std::string& key, std::initializer_list<Part> parts) {
  std::vector<uint8_t> input;
  for (const Part& p : parts)
    input.insert(input.end(), static_cast<const uint8_t*>(p.data),
                 static_cast<const uint8_t*>(p.data) + p.length);
  LinkMac out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), input.data(), input.size(), out.data(), &length);
  return out;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace lan_auth_detail

// ---- keys ----

// The key as the text of its file: hex digits and a line end.
inline std::string linkKeyText(const std::string& key) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : key) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text + "\n";
}

// The key of a key file's text; false unless it is LINK_KEY_MIN_BYTES to LINK_KEY_MAX_BYTES
// bytes of hex digits, with at most a line end behind them.
inline bool parseLinkKeyText(std::string text, std::string* key) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() % 2 != 0 || text.size() < 2 * LINK_KEY_MIN_BYTES || text.size() > 2 * LINK_KEY_MAX_BYTES)
    return false;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = lan_auth_detail::hexValue(text[i]), low = lan_auth_detail::hexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out += char(high << 4 | low);
  }
  *key = out;
  return true;
}

// A fresh key of LINK_KEY_BYTES random bytes; false when the generator failed.
inline bool generateLinkKey(std::string* key) {
  std::string out(LINK_KEY_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(out.size())) != 1) return false;
  *key = out;
  return true;
}

// The key of the file at path, which this user alone may read and write (mode 0600 or
// stricter, owned by this user). "" with the reason in *why otherwise.
inline std::string readLinkKeyFile(const std::string& path, std::string* why) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *why = "no key file " + path;
    return "";
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
    *why = "key file " + path + " must be a file of mode 0600 of this user";
    return "";
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string key;
  if (!parseLinkKeyText(text, &key)) {
    *why = "key file " + path + " holds no key (16 to 64 bytes as hex digits)";
    return "";
  }
  return key;
}

// ---- the handshake ----

inline bool freshNonce(LinkNonce* nonce) { return RAND_bytes(nonce->data(), int(nonce->size())) == 1; }

// What one end proves: the key, over its own role and id, the other's id and both nonces
// (the other's first, so a proof never answers a challenge it was not given).
inline LinkMac handshakeProof(const std::string& key, LinkRole role, const char self[2],
                              const char other[2], const LinkNonce& otherNonce,
                              const LinkNonce& ownNonce) {
  static const char label[] = "LAN link proof";
  uint8_t r = role;
  return lan_auth_detail::hmac(key, {{label, sizeof label}, {&r, 1}, {self, 2}, {other, 2},
                                     {otherNonce.data(), otherNonce.size()},
                                     {ownNonce.data(), ownNonce.size()}});
}

// The first random draw and the first MAC of a process set up the crypto library, which
// takes seconds on a loaded machine; handshake frames are timed, so a program does both
// before it listens or connects. False when there are no random bytes.
inline bool prepareHandshakes() {
  LinkNonce nonce{};
  if (!freshNonce(&nonce)) return false;
  handshakeProof(std::string(1, '\0'), LINK_CONNECTOR, "00", "00", nonce, nonce);
  return true;
}

// The session's key for the frame MACs, from both nonces.
inline std::string sessionKey(const std::string& key, const LinkNonce& connector,
                              const LinkNonce& acceptor) {
  static const char label[] = "LAN link session";
  LinkMac mac = lan_auth_detail::hmac(key, {{label, sizeof label},
                                            {connector.data(), connector.size()},
                                            {acceptor.data(), acceptor.size()}});
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

inline bool sameMac(const uint8_t* a, const uint8_t* b) { return CRYPTO_memcmp(a, b, LINK_MAC_BYTES) == 0; }

// ---- frames ----

// The MAC of a frame: the sender's role, the frame's number in its direction, header and body.
inline LinkMac frameMac(const std::string& session, LinkRole sender, uint64_t number,
                        const FrameHeader& header, const uint8_t* body) {
  uint8_t r = sender;
  return lan_auth_detail::hmac(session, {{&r, 1}, {&number, sizeof number}, {&header, sizeof header},
                                         {body, body ? header.bodyLength : 0}});
}

// The frame MACs of one end of a connection, keyed once with the session key: the same MACs
// as frameMac, without keying a fresh HMAC for each frame. Falls back to frameMac when the
// library gives no keyed context.
class FrameMacs {
 public:
  FrameMacs() = default;
  FrameMacs(const FrameMacs&) = delete;
  FrameMacs& operator=(const FrameMacs&) = delete;
  ~FrameMacs() { EVP_MAC_CTX_free(ctx_); }

  void key(const std::string& session) {
    session_ = session;
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return;
    ctx_ = EVP_MAC_CTX_new(hmac);
    EVP_MAC_free(hmac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (ctx_ && EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(session.data()), session.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }

  LinkMac of(LinkRole sender, uint64_t number, const FrameHeader& header, const uint8_t* body) {
    LinkMac out{};
    uint8_t r = sender;
    size_t length = 0;
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx_, &r, 1) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(&number), sizeof number) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(&header), sizeof header) != 1 ||
        (body && header.bodyLength && EVP_MAC_update(ctx_, body, header.bodyLength) != 1) ||
        EVP_MAC_final(ctx_, out.data(), &length, out.size()) != 1 || length != out.size())
      return frameMac(session_, sender, number, header, body);
    return out;
  }

 private:
  std::string session_;
  EVP_MAC_CTX* ctx_ = nullptr;
};
