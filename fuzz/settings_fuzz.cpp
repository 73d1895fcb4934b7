// Feeds arbitrary bytes as each of the three settings files and checks what the readers make of
// them: never a crash, always one of the documented results, and whatever was read is written
// and read back unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "altls/bridge/piece_settings.hpp"
#include "clientflow/direct.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace {

using fenra::bridge::DefaultPieces;
using fenra::bridge::Pieces;
namespace cf = fenra::clientflow;
namespace files = fenra::files;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Folders {
  std::string root;
  std::string in;   // holds the fuzzed files
  std::string out;  // holds what the writers make of them
  Folders() {
    // A memory-backed folder keeps the writers' fsync cheap.
    const std::string base = std::filesystem::is_directory("/dev/shm")
                                 ? std::string("/dev/shm")
                                 : std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/fenra-fuzz-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr);
    root = tmpl;
    in = root + "/in";
    out = root + "/out";
    check(files::makeDirs(in).has_value());
  }
  // Made once and never destroyed, so the clean-up at exit can still read it.
  static const Folders& folders() {
    static const Folders* f = [] {
      const auto* made = new Folders;
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folders().root, ec);
      });
      return made;
    }();
    return *f;
  }
};

bool normalised(const Pieces& p) {
  return p == p.Normalized() &&
         (p.Size == 0 ||
          (p.Size >= 1024 && p.Size <= 65536 && p.Parallel >= 1 && p.Parallel <= 16 &&
           p.Delay.count() >= 0 && p.Delay <= std::chrono::seconds(5)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Folders& f = Folders::folders();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {cf::directFile, cf::chainFile, cf::piecesFile}) {
    check(files::writeFile(files::join(f.in, name), bytes).has_value());
  }

  check(cf::DirectOn(f.in) == (fenra::trimSpace(bytes) == "1"));

  const std::string mode = cf::LoadPiecesMode(f.in);
  check(mode == "on" || mode == "off" || mode == "auto");
  const Pieces stored = cf::LoadPieces(f.in);
  check(normalised(stored));
  const Pieces start = cf::piecesFor(f.in);
  check(normalised(start));
  if (mode == "off") {
    check(start == Pieces{});
  } else {
    check(start == (stored.On() ? stored : DefaultPieces));
  }

  const cf::DirectChain chain = cf::LoadDirectChain(f.in);
  check(chain.ok != chain.providers.empty());
  check(chain.ok || chain.agree == 0);

  // What was read survives a write and a read.
  check(cf::SavePiecesMode(f.out, mode, stored).has_value());
  check(cf::LoadPiecesMode(f.out) == mode);
  check(cf::LoadPieces(f.out) == (stored.On() ? stored : DefaultPieces));
  check(cf::SaveDirectChain(f.out, chain.providers, chain.agree).has_value());
  const cf::DirectChain back = cf::LoadDirectChain(f.out);
  check(back.ok == chain.ok && back.providers == chain.providers && back.agree == chain.agree);
  return 0;
}
