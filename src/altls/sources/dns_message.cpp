/*
 * Turns a name and record type into query bytes, and walks the bytes of an answer to collect pins
 * or an address. One read position, passed by reference, carries the walk: readHeader sets it just
 * past the header, skipQuestions moves it past the questions, and each parse loop then alternates
 * readRecordHead with a jump over the record data. That order matters, because the count macros
 * read the header without checking its length. The ldns objects sit in owning pointers, so early
 * error returns release them.
 */
#include "altls/sources/dns_message.hpp"

#include <ldns/ldns.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/crypto.hpp"

namespace fenra::sources {

namespace {

// The deep free releases the name's bytes along with the rdf; the plain ldns_rdf_free would leave
// them allocated.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// ldns_pkt2wire allocates its output with malloc, so the buffer goes back through free, not
// delete.
struct BufFree {
  void operator()(std::uint8_t* b) const { std::free(b); }
};
using Name = std::unique_ptr<ldns_rdf, RdfFree>;

Error ldnsError(ldns_status s) { return Error(ldns_get_errorstr_by_id(s)); }

// ldns reads names in presentation form, where a backslash escapes and a dot separates. Only
// the dots of our text separate labels: every other byte that is not a plain letter, digit,
// hyphen or underscore goes in as \DDD, so a name like "a\046b" is never read as two labels.
std::string escapedName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '.' || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        c == '-' || c == '_') {
      out += c;
    } else {
      // Three digits are written even for small values, as the \DDD form requires: a space (32)
      // becomes "\032" and a backslash (92) becomes "\092".
      out += '\\';
      out += static_cast<char>('0' + b / 100);
      out += static_cast<char>('0' + b / 10 % 10);
      out += static_cast<char>('0' + b % 10);
    }
  }
  return out;
}

// A zero byte in the text arrives here as "\000", so c_str() cannot cut the name short at it.
Result<Name> wireName(std::string_view text) {
  ldns_rdf* rdf = nullptr;
  const ldns_status s = ldns_str2rdf_dname(&rdf, escapedName(text).c_str());
  if (s != LDNS_STATUS_OK) return fail(ldnsError(s));
  return Name(rdf);
}

const auto* bytesOf(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The part of a record we look at before deciding whether to read or skip its data.
struct RecordHead {
  Name owner;
  std::uint16_t type = 0;
  std::uint16_t rrClass = 0;
  std::uint32_t ttl = 0;
  std::size_t dataAt = 0;  // first byte of the record data
  std::size_t dataLen = 0;
};

// On success pos stands at the ten fixed bytes after the owner name, not at the next record; the
// caller moves it on to dataAt + dataLen once dataFits has agreed.
Result<RecordHead> readRecordHead(std::string_view msg, std::size_t& pos) {
  ldns_rdf* owner = nullptr;
  const ldns_status s = ldns_wire2dname(&owner, bytesOf(msg), msg.size(), &pos);
  if (s != LDNS_STATUS_OK) return fail(ldnsError(s));
  RecordHead h;
  // Ownership is taken before the length check, so the failing return below frees the name too.
  h.owner.reset(owner);
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes. With pos 30 in a 39-byte message,
  // 40 > 39 fails before any of them is read.
  if (pos + 10 > msg.size()) return fail(ldnsError(LDNS_STATUS_PACKET_OVERFLOW));
  const std::uint8_t* p = bytesOf(msg) + pos;
  h.type = ldns_read_uint16(p);
  h.rrClass = ldns_read_uint16(p + 2);
  h.ttl = ldns_read_uint32(p + 4);
  h.dataLen = ldns_read_uint16(p + 8);
  h.dataAt = pos + 10;
  return h;
}

// Kept apart from readRecordHead so that each caller can word the error by record type. Data
// ending exactly at the message's end fits: 40 + 4 <= 44. The length comes from 16 bits, so the
// sum cannot wrap.
bool dataFits(std::string_view msg, const RecordHead& h) {
  return h.dataAt + h.dataLen <= msg.size();
}

// The response code, after checking that there is a whole header; position after it.
Result<int> readHeader(std::string_view msg, std::size_t& pos) {
  if (msg.size() < LDNS_HEADER_SIZE) return fail(ldnsError(LDNS_STATUS_WIRE_INCOMPLETE_HEADER));
  pos = LDNS_HEADER_SIZE;
  return static_cast<int>(LDNS_RCODE_WIRE(bytesOf(msg)));
}

// Needs a header already checked by readHeader. Each question is parsed just to advance pos and is
// then freed.
Status skipQuestions(std::string_view msg, std::size_t& pos) {
  const unsigned count = LDNS_QDCOUNT(bytesOf(msg));
  for (unsigned i = 0; i < count; ++i) {
    ldns_rr* rr = nullptr;
    const ldns_status s = ldns_wire2rr(&rr, bytesOf(msg), msg.size(), &pos, LDNS_SECTION_QUESTION);
    if (s != LDNS_STATUS_OK) return fail(ldnsError(s));
    ldns_rr_free(rr);
  }
  return {};
}

}  // namespace

std::string rcodeName(int code) {
  switch (code) {
    case LDNS_RCODE_FORMERR:
      return "RCodeFormatError";
    case LDNS_RCODE_SERVFAIL:
      return "RCodeServerFailure";
    case LDNS_RCODE_NXDOMAIN:
      return "RCodeNameError";
    case LDNS_RCODE_NOTIMPL:
      return "RCodeNotImplemented";
    case LDNS_RCODE_REFUSED:
      return "RCodeRefused";
    default:
      return std::to_string(code);
  }
}

Result<std::string> encodeQuery(std::string_view questionName, std::uint16_t type) {
  auto name = wireName(questionName);
  if (!name) return fail(name.error());
  std::unique_ptr<ldns_pkt, PktFree> pkt(ldns_pkt_query_new(
      name->release(), static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return fail(ldnsError(LDNS_STATUS_MEM_ERR));
  ldns_pkt_set_id(pkt.get(), 0);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  const ldns_status s = ldns_pkt2wire(&wire, pkt.get(), &size);
  // Owned before the status is looked at, so the buffer is freed on both paths; a null pointer is
  // fine here.
  std::unique_ptr<std::uint8_t, BufFree> owned(wire);
  if (s != LDNS_STATUS_OK) return fail(ldnsError(s));
  return std::string(reinterpret_cast<const char*>(wire), size);
}

std::optional<std::string> tlsaPresentation(std::string_view rdata) {
  // Three parameter bytes and at least one more, so the hex part is not empty. The bytes 03 01 01
  // ab cd give "3 1 1 abcd".
  if (rdata.size() < 4) return std::nullopt;
  std::string out;
  for (int i = 0; i < 3; ++i) {
    out += std::to_string(static_cast<unsigned char>(rdata[i]));
    out += ' ';
  }
  out += hexLower(rdata.substr(3));
  return out;
}

Result<PinSet> parseTLSAAnswer(std::string_view msg, std::string_view questionName) {
  const Error noKey(kinds::NoKey);
  auto question = wireName(questionName);
  if (!question) return fail(errorf("%w: %v", noKey, question.error()));

  std::size_t pos = 0;
  auto rcode = readHeader(msg, pos);
  if (!rcode) return fail(errorf("%w: malformed DNS answer: %v", noKey, rcode.error()));
  if (*rcode == LDNS_RCODE_NXDOMAIN) return fail(Error(kinds::NotResolved));
  if (*rcode != LDNS_RCODE_NOERROR) {
    return fail(errorf("%w: the resolver answered %v", noKey, rcodeName(*rcode)));
  }
  if (auto st = skipQuestions(msg, pos); !st) {
    return fail(errorf("%w: malformed question section: %v", noKey, st.error()));
  }

  std::vector<std::string> texts;
  std::chrono::seconds cacheTime{0};
  // The count is the message's own claim. If it exceeds the records present, readRecordHead fails
  // at the end of the bytes and the whole answer is refused.
  const unsigned count = LDNS_ANCOUNT(bytesOf(msg));
  for (unsigned i = 0; i < count; ++i) {
    auto head = readRecordHead(msg, pos);
    if (!head) return fail(errorf("%w: malformed answer section: %v", noKey, head.error()));
    // ldns compares names without regard to letter case, so an owner echoed in other capitals
    // still matches. Records of other owners or types, such as a CNAME, are stepped over.
    const bool ours = head->type == dnsTypeTLSA && head->rrClass == dnsClassIN &&
                      ldns_dname_compare(head->owner.get(), question->get()) == 0;
    // Checked for skipped records as well, since the jump below relies on the length.
    if (!dataFits(msg, *head)) {
      const Error overflow = ldnsError(LDNS_STATUS_PACKET_OVERFLOW);
      if (ours) return fail(errorf("%w: malformed TLSA record: %v", noKey, overflow));
      return fail(errorf("%w: malformed answer section: %v", noKey, overflow));
    }
    // Moved on before the filters, so that both continue statements resume at the next record.
    pos = head->dataAt + head->dataLen;
    if (!ours) continue;
    auto text = tlsaPresentation(msg.substr(head->dataAt, head->dataLen));
    if (!text) continue;
    texts.push_back(std::move(*text));
    // The smallest TTL so far, where a zero starts the search again: records after a zero TTL
    // set the time afresh. Records whose pins are dropped below still count.
    const std::chrono::seconds ttl(head->ttl);
    // TTLs of 300, 60 and 120 give 60; 60, 0 and 300 give 300.
    if (cacheTime == std::chrono::seconds::zero() || ttl < cacheTime) cacheTime = ttl;
  }
  // Texts that ParsePin refuses are dropped here, so an answer without a usable pin yields an
  // empty set, not an error.
  PinSet set = NewPinSet(texts);
  set.ttl = cacheTime;
  return set;
}

// The first A record wins whatever its owner, so an address listed behind a CNAME under another
// name is accepted. Unlike in parseTLSAAnswer, a name error has no kind of its own here.
Result<std::string> parseAAnswer(std::string_view msg, std::string_view name) {
  const Error resolver(kinds::Resolver);
  std::size_t pos = 0;
  auto rcode = readHeader(msg, pos);
  if (!rcode) return fail(errorf("%w: malformed DNS answer: %v", resolver, rcode.error()));
  if (*rcode != LDNS_RCODE_NOERROR) {
    return fail(errorf("%w: the resolver answered %v for %s", Error(kinds::NoAnswer),
                       rcodeName(*rcode), name));
  }
  if (auto st = skipQuestions(msg, pos); !st) {
    return fail(errorf("%w: malformed question section: %v", resolver, st.error()));
  }
  const unsigned count = LDNS_ANCOUNT(bytesOf(msg));
  for (unsigned i = 0; i < count; ++i) {
    auto head = readRecordHead(msg, pos);
    if (!head) return fail(errorf("%w: malformed answer section: %v", resolver, head.error()));
    if (head->type == dnsTypeA) {
      if (!dataFits(msg, *head)) {
        return fail(
            errorf("%w: malformed A record: %v", resolver, ldnsError(LDNS_STATUS_PACKET_OVERFLOW)));
      }
      // The four indexed reads below depend on this exact length.
      if (head->dataLen != 4) {
        return fail(
            errorf("%w: malformed A record: %d bytes of address, want 4", resolver, head->dataLen));
      }
      const auto* a = bytesOf(msg) + head->dataAt;
      return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]);
    }
    if (!dataFits(msg, *head)) {
      return fail(errorf("%w: malformed answer section: %v", resolver,
                         ldnsError(LDNS_STATUS_PACKET_OVERFLOW)));
    }
    pos = head->dataAt + head->dataLen;
  }
  // Reached when the answer section is empty or holds just other types, for example a lone CNAME.
  return fail(errorf("%w: %s has no address", Error(kinds::NoAnswer), name));
}

}  // namespace fenra::sources
