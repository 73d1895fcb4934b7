// Provider answers are hostile input: the JSON-RPC body, the resolve answer inside it and the
// record texts inside that must never crash the reader or break their own invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "altls/sources/chain_addrs.hpp"
#include "altls/sources/chain_rpc.hpp"

namespace {

using namespace fenra::sources;

void require(bool ok) {
  if (!ok) std::abort();
}

void checkAnswer(std::string_view answer) {
  auto decoded = decodeResolveAnswer(answer);
  if (!decoded) {
    require(decoded.error().is(fenra::kinds::Chain));
    return;
  }
  require(decoded->record.size() + 32 <= answer.size());
  require(decoded->zone.empty() || decoded->zone.size() == 42);
  if (!decoded->found) require(decoded->record.empty() && decoded->zone.empty());
  (void)addrFromRdata(decoded->record);
  if (auto t = cnameFromRdata(decoded->record)) require(!t->target.empty());
  const auto fields = recordFields(decoded->record);
  if (!fields.empty()) (void)recordTime(fields[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The body as a provider sent it, and the bytes as an agreed answer straight away.
  if (auto bytes = parseRpcAnswer("http://fuzz.invalid/", in)) checkAnswer(*bytes);
  checkAnswer(in);

  const auto call = encodeResolveCall(in, in.substr(0, size / 2));
  require(call.size() % 32 == 4);
  return 0;
}
