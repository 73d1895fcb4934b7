/*
 * Reads and writes the small settings files of the state folder: the direct switch, the chain
 * providers and the numbers and mode for fetching in pieces. JSON text passes through a streaming
 * handler into a flat list of top-level members, which is then decoded field by field into a
 * record. A file that can't be read or decoded counts as absent, so loading falls back to defaults
 * while saving reports its failure. The function objects at the end bind these calls to a copy of
 * the configuration, for callers that should not know the folder.
 */
#include "clientflow/direct.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/files.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"

namespace fenra::clientflow {

namespace {

// Settings files are small; anything larger than this was not written by us.
constexpr std::size_t maxSettingsBytes = 1u << 20;
// Nesting beyond this makes a file unparsable rather than costing memory.
constexpr int maxDepth = 10000;

// Made without a failed system call: an empty state folder is reported as an invalid argument.
Error invalidFolder() { return Error::fromErrno("state folder", "", EINVAL); }

// One member of the top-level object, kept only as far as the settings fields need it.
struct Member {
  // Object is recorded without its content, which is enough for the decoders to refuse it under a
  // known key and to skip it under an unknown one.
  enum class Type { Null, Bool, Number, String, Object, Array };
  std::string key;
  // Stays Null only until the value arrives, since the member is created as soon as its key is
  // complete.
  Type type = Type::Null;
  std::string text;                // a string's content or a number's literal
  std::vector<std::string> items;  // an array's strings (null items give "")
  // Turns false at the first number, boolean, array or object inside the array; decodeStrings then
  // refuses the array as a whole.
  bool itemsAreStrings = true;
};

// Collects the members of a JSON object; any other top-level value stops the parse. Numbers
// are kept as their literals (the parts Boost.JSON hands over before the value) so integers are
// taken exactly as written, whatever their size.
class ObjectReader {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  // basic_parser requires these four limits of its handler. They are left at the largest value
  // because readSetting already passes a size limit when it reads the file.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  // Kept in document order with repeated keys included; the record parsers depend on that order to
  // let the last value win.
  std::vector<Member> members;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return open(Member::Type::Object); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  // An array at depth 0 would be the top-level value, so refusing it here ends the parse and
  // readObject gives nothing.
  bool on_array_begin(error_code&) { return depth_ > 0 && open(Member::Type::Array); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(string_view s, std::size_t, error_code&) { return part(s); }
  // The parser may deliver a key in several parts, and this call brings the last one. Only keys of
  // the top-level object become members; deeper ones are gathered and dropped.
  bool on_key(string_view s, std::size_t, error_code&) {
    part(s);
    if (depth_ == 1) {
      members.emplace_back();
      members.back().key = std::move(text_);
    }
    // Needed for both cases: a nested key must not run into the next value, and a moved-from
    // string has no promised content.
    text_.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) { return part(s); }
  bool on_string(string_view s, std::size_t, error_code&) {
    return literal(Member::Type::String, s);
  }
  bool on_number_part(string_view s, error_code&) { return part(s); }
  // The converted value is ignored in favour of the literal, so the range check is left to
  // decodeInt and its target type.
  bool on_int64(std::int64_t, string_view s, error_code&) {
    return literal(Member::Type::Number, s);
  }
  bool on_uint64(std::uint64_t, string_view s, error_code&) {
    return literal(Member::Type::Number, s);
  }
  // Integers too large for 64 bits arrive here too. Their literal is kept all the same, and
  // decodeInt then turns it down as out of range.
  bool on_double(double, string_view s, error_code&) { return literal(Member::Type::Number, s); }
  // Booleans and nulls come without text, so text_ is still empty here and the member's text
  // becomes empty as well.
  bool on_bool(bool, error_code&) { return scalar(Member::Type::Bool); }
  bool on_null(error_code&) { return scalar(Member::Type::Null); }
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

 private:
  // 0 outside the top-level value, 1 directly inside the object, 2 directly inside a member's
  // array or object, more for deeper nesting.
  int depth_ = 0;
  // Must be empty whenever a new key or value starts, because the parts are appended to it.
  std::string text_;  // the string, key or number being read

  bool part(string_view s) {
    text_.append(s.data(), s.size());
    return true;
  }

  // Depth 2 alone is not enough: in {"a":{"b":1}} the 1 is at depth 2 as well, but the member's
  // type is Object and the value is ignored.
  bool inMemberArray() const {
    return depth_ == 2 && !members.empty() && members.back().type == Member::Type::Array;
  }

  // The order matters: the last part completes text_, scalar copies it into the member, and only
  // then is it cleared for the next value.
  bool literal(Member::Type t, string_view last) {
    part(last);
    const bool ok = scalar(t);
    text_.clear();
    return ok;
  }

  bool scalar(Member::Type t) {
    // A bare string, number, boolean or null as the whole document is refused.
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      // A value at depth 1 follows its key, and on_key has just added the member, so back() exists
      // and is the right one.
      members.back().type = t;
      members.back().text = text_;
    } else if (inMemberArray()) {
      if (t == Member::Type::String || t == Member::Type::Null) {
        // For a null item text_ is empty, so ["a",null] becomes "a" and "" and keeps its length.
        members.back().items.push_back(text_);
      } else {
        members.back().itemsAreStrings = false;
      }
    }
    // Values nested deeper are skipped without stopping the parse, so unknown keys may hold any
    // structure.
    return true;
  }

  // Notes the container's type before going one level down. For {"rpcs":["a"]} the depth goes from
  // 0 to 1 at the brace and from 1 to 2 at the bracket, where the member becomes an Array, so "a"
  // lands in its items.
  bool open(Member::Type t) {
    if (depth_ == 1) {
      members.back().type = t;
    } else if (inMemberArray()) {
      members.back().itemsAreStrings = false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }
};

// The members of a JSON object, or nothing when the text is not exactly one JSON object.
std::optional<std::vector<Member>> readObject(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  // The files are ours; bytes that are not UTF-8 inside a string are taken as they are.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<ObjectReader> parser(options);
  boost::system::error_code ec;
  // Stops after the first value: anything after it but white space is not one object.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // Each check covers a different case: ec is set for malformed or cut-off text, done() confirms a
  // complete value, and the length comparison catches text left over, as in "{} x".
  if (ec || !parser.done() || used != text.size()) return std::nullopt;
  return std::move(parser.handler().members);
}

// An integer field: only a plain integer literal within the range of T; null leaves it as it
// is. Fractions and exponents (1.5, 1e3) do not count as integers.
template <typename T>
bool decodeInt(const Member& m, T& out) {
  // Success without touching out, so the caller's default, or the value of an earlier duplicate
  // key, stays.
  if (m.type == Member::Type::Null) return true;
  if (m.type != Member::Type::Number) return false;
  T v{};
  const char* end = m.text.data() + m.text.size();
  const auto [ptr, ec] = std::from_chars(m.text.data(), end, v);
  // from_chars stops at the first character it can't use: for "1.5" it reads 1 and leaves ptr at
  // the dot, so ptr != end refuses it. A literal too large for T, such as 3000000000 for a 32-bit
  // int, fails through ec. out is written only after both checks.
  if (ec != std::errc() || ptr != end) return false;
  out = v;
  return true;
}

bool decodeString(const Member& m, std::string& out) {
  if (m.type == Member::Type::Null) return true;
  if (m.type != Member::Type::String) return false;
  out = m.text;
  return true;
}

// An empty array is accepted and gives an empty list; LoadDirectChain then treats that like a
// missing file.
bool decodeStrings(const Member& m, std::vector<std::string>& out) {
  if (m.type == Member::Type::Null) return true;
  if (m.type != Member::Type::Array || !m.itemsAreStrings) return false;
  out = m.items;
  return true;
}

// The values as they stand in the file, not yet normalized. A missing key leaves 0 or an empty
// mode, and LoadPiecesMode and LoadPieces decide what that means.
struct PiecesRecord {
  std::int64_t size = 0;
  std::int64_t parallel = 0;
  std::int64_t delayMs = 0;
  std::string mode;
};

// agree stays 0 when the file does not name it.
struct ChainRecord {
  std::vector<std::string> rpcs;
  int agree = 0;
};

// Members apply in order, so a repeated key's last value wins; unknown keys are ignored; a known
// key with a value of the wrong type makes the whole file unparsable.
std::optional<PiecesRecord> parsePieces(std::string_view text) {
  auto members = readObject(text);
  if (!members) return std::nullopt;
  PiecesRecord r;
  // Because null keeps what is there, {"size":5,"size":null} ends with 5, while
  // {"size":5,"size":7} ends with 7.
  for (const Member& m : *members) {
    bool ok = true;
    if (m.key == "size") {
      ok = decodeInt(m, r.size);
    } else if (m.key == "parallel") {
      ok = decodeInt(m, r.parallel);
    } else if (m.key == "delay_ms") {
      ok = decodeInt(m, r.delayMs);
    } else if (m.key == "mode") {
      ok = decodeString(m, r.mode);
    }
    if (!ok) return std::nullopt;
  }
  return r;
}

std::optional<ChainRecord> parseChain(std::string_view text) {
  auto members = readObject(text);
  if (!members) return std::nullopt;
  ChainRecord r;
  for (const Member& m : *members) {
    bool ok = true;
    if (m.key == "rpcs") {
      ok = decodeStrings(m, r.rpcs);
    } else if (m.key == "agree") {
      ok = decodeInt(m, r.agree);
    }
    // One bad field discards the whole record: a valid provider list is not used when agree is,
    // say, a string.
    if (!ok) return std::nullopt;
  }
  return r;
}

// Drops the cause of a failed read, so callers can't tell a missing file from an unreadable one
// and use their defaults for both.
std::optional<std::string> readSetting(const std::string& dir, std::string_view name) {
  auto text = files::readFile(files::join(dir, name), maxSettingsBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<PiecesRecord> loadPiecesRecord(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto text = readSetting(dir, piecesFile);
  if (!text) return std::nullopt;
  return parsePieces(*text);
}

Status writeSetting(const std::string& dir, std::string_view name, std::string_view data) {
  // The folder is made first so that the very first save has a place to write to.
  if (auto st = files::makeDirs(dir); !st) return st;
  return files::writeFileAtomic(files::join(dir, name), data);
}

// Compact, in the order the members were set.
Status writeSetting(const std::string& dir, std::string_view name, const boost::json::object& o) {
  return writeSetting(dir, name, boost::json::serialize(o));
}

}  // namespace

bool DirectOn(const std::string& dir) {
  if (dir.empty()) return false;
  auto text = readSetting(dir, directFile);
  // Only a lone 1, with white space around it allowed, means on; a missing file, an empty one or
  // "true" all mean off.
  return text && trimSpace(*text) == "1";
}

Status SetDirect(const std::string& dir, bool on) {
  if (dir.empty()) return fail(invalidFolder());
  // Off is stored as the absence of the file, which DirectOn reads as off, so no second value is
  // needed.
  if (!on) return files::removeFile(files::join(dir, directFile));
  return writeSetting(dir, directFile, "1");
}

DirectChain LoadDirectChain(const std::string& dir) {
  auto text = readSetting(dir, chainFile);
  if (!text) return {};
  auto rec = parseChain(*text);
  // Only a file that parsed and names at least one provider gets past this line to the result with
  // ok set, which is how chainLoader tells the user's choice from none.
  if (!rec || rec->rpcs.empty()) return {};
  return DirectChain{std::move(rec->rpcs), rec->agree, true};
}

Status SaveDirectChain(const std::string& dir, const std::vector<std::string>& providers,
                       int agree) {
  // An empty list means going back to the defaults: with the file gone, LoadDirectChain finds
  // nothing and chainLoader offers the built-in providers.
  if (providers.empty()) return files::removeFile(files::join(dir, chainFile));
  boost::json::array rpcs;
  for (const auto& p : providers) rpcs.emplace_back(p);
  boost::json::object o;
  o["rpcs"] = std::move(rpcs);
  o["agree"] = agree;
  return writeSetting(dir, chainFile, o);
}

std::string LoadPiecesMode(const std::string& dir) {
  auto rec = loadPiecesRecord(dir);
  if (!rec) return "auto";
  if (rec->mode == "on" || rec->mode == "off" || rec->mode == "auto") return rec->mode;
  // Without a mode the size decides: {"size":4096} gives "on", {"size":0} gives "auto". A mode
  // that is set but unknown skips this line and gives "auto" whatever the size.
  if (rec->mode.empty()) return rec->size > 0 ? "on" : "auto";
  return "auto";
}

// Ignores the mode, so the stored numbers can be had even while fetching in pieces is off;
// piecesFor is the call that takes the mode into account.
bridge::Pieces LoadPieces(const std::string& dir) {
  auto rec = loadPiecesRecord(dir);
  if (!rec || rec->size <= 0) return {};
  // The file's numbers are raw, so they pass through Normalized before anyone uses them.
  return bridge::Pieces{rec->size, rec->parallel, bridge::pauseFromMillis(rec->delayMs)}
      .Normalized();
}

bridge::Pieces piecesFor(const std::string& dir) {
  // Off wins over stored numbers. "on" and "auto" give the same result here, so a caller that has
  // to tell them apart must ask LoadPiecesMode itself.
  if (LoadPiecesMode(dir) == "off") return {};
  const bridge::Pieces p = LoadPieces(dir);
  // With no file the mode is "auto" and LoadPieces has nothing to give, so the defaults apply.
  return p.On() ? p : bridge::DefaultPieces;
}

Status SavePiecesMode(const std::string& dir, std::string_view mode, const bridge::Pieces& p) {
  if (dir.empty()) return fail(invalidFolder());
  // The numbers are written for every mode, "off" included, so they are still there when the mode
  // changes back. If p is not on, the defaults are stored in place of earlier numbers.
  const bridge::Pieces n = (p.On() ? p : bridge::DefaultPieces).Normalized();
  boost::json::object o;
  o["size"] = n.Size;
  o["parallel"] = n.Parallel;
  // Whole milliseconds, cut towards zero: a delay of 1.5 ms is saved as 1.
  o["delay_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(n.Delay).count();
  // An empty mode leaves the key out, and LoadPiecesMode then judges by the size. The mode is not
  // checked here; an unknown one is stored and read back as "auto".
  if (!mode.empty()) o["mode"] = mode;
  return writeSetting(dir, piecesFile, o);
}

// The consent tables are searched with this same code, so a language added to one place needs the
// same spelling in the others.
std::string Lang(std::string_view tag) { return languageOf(tag); }

std::string PiecesNote(std::string_view tag) {
  const std::string lang = Lang(tag);
  if (lang == "ru") {
    return "Для сетей, которые обрывают соединение после первых нескольких килобайт: каждый файл "
           "загружается частями, каждая часть — по отдельному соединению, и передаётся браузеру "
           "целиком. Там, где сайты открываются нормально, оставьте это выключенным — там это "
           "лишь добавляет лишние установки соединений. Работает для сайтов http:// и https:// с "
           "замком, "
           "но не для тех, что открыты с предупреждением о сертификате. Числа ниже действуют и в "
           "автоматическом режиме — он выбирает, КОГДА загружать частями, а не какого размера "
           "части. Там число параллельных частей — скорее потолок, чем настройка: приложение "
           "начинает с одного соединения и постепенно доходит до него, пока сеть не начнёт "
           "сопротивляться.";
  }
  if (lang == "de") {
    return "Für Netze, die eine Verbindung nach den ersten paar Kilobytes kappen: Jede Datei wird "
           "in Stücken geladen, jedes Stück über eine eigene Verbindung, und dem Browser als "
           "Ganzes übergeben. Lassen Sie es aus, wo Seiten normal laden — dort kostet es nur "
           "zusätzliche Handshakes. Funktioniert für http://-Seiten und https://-Seiten mit "
           "Schloss, nicht für solche, die mit einer Zertifikatswarnung geöffnet wurden. Die "
           "Zahlen unten gelten auch für den automatischen Modus — er entscheidet, WANN in "
           "Stücken geladen wird, nicht wie groß sie sind. Dort ist die Zahl gleichzeitiger "
           "Stücke eher eine Obergrenze als eine Einstellung: Die App beginnt mit einer "
           "Verbindung und arbeitet sich zu ihr hinauf, bis das Netz sich wehrt.";
  }
  if (lang == "es") {
    return "Para redes que cortan una conexión tras sus primeros kilobytes: cada archivo se "
           "descarga por partes, cada parte por su propia conexión, y se entrega completo al "
           "navegador. Déjelo desactivado donde los sitios cargan con normalidad — allí solo "
           "añade negociaciones de conexión. Funciona con sitios http:// y https:// con candado, "
           "no con los abiertos con una advertencia de certificado. Los números de abajo también "
           "valen para el modo automático — este decide CUÁNDO descargar por partes, no de qué "
           "tamaño son. Allí el número de partes en paralelo es un límite más que un ajuste: la "
           "aplicación empieza con una conexión y va subiendo hacia ese límite hasta que la red "
           "se resiste.";
  }
  if (lang == "pl") {
    return "Dla sieci, które zrywają połączenie po pierwszych kilku kilobajtach: każdy plik jest "
           "pobierany w częściach, każda część przez osobne połączenie, i przekazywany "
           "przeglądarce w całości. Tam, gdzie strony ładują się normalnie, zostaw to wyłączone — "
           "dodaje to tam tylko zbędne nawiązywanie połączeń. Działa dla stron http:// oraz "
           "https:// z kłódką, ale nie dla tych otwartych z ostrzeżeniem o certyfikacie. Poniższe "
           "liczby dotyczą także trybu automatycznego — decyduje on, KIEDY pobierać w częściach, "
           "a nie, jak duże są części. Tam liczba równoległych części to raczej górna granica niż "
           "ustawienie: aplikacja zaczyna od jednego połączenia i stopniowo zbliża się do tej "
           "granicy, dopóki sieć nie zacznie się sprzeciwiać.";
  }
  if (lang == "cs") {
    return "Pro sítě, které přeruší spojení po prvních několika kilobajtech: každý soubor se "
           "stahuje po částech, každá část vlastním spojením, a prohlížeči se předá celý. Tam, "
           "kde se stránky načítají normálně, to nechte vypnuté — přidává to tam jen zbytečné "
           "navazování spojení. Funguje pro stránky http:// a https:// se zámkem, ne pro ty "
           "otevřené s varováním o certifikátu. Čísla níže platí i pro automatický režim — ten "
           "volí, KDY stahovat po částech, ne jak velké části jsou. Tam je počet souběžných částí "
           "spíš strop než nastavení: aplikace začne s jedním spojením a postupně se k němu "
           "propracovává, dokud se síť nezačne bránit.";
  }
  // Serves English and every code without a branch above. The statement that the numbers hold in
  // automatic mode too, made in each translation, mirrors piecesFor and has to change along with
  // it.
  return "For networks that cut a connection after its first few kilobytes: each file is fetched "
         "in pieces, every piece on its own connection, and handed to the browser whole. Leave it "
         "off where sites load normally — it only adds handshakes there. Works for http:// and "
         "padlocked https:// sites, not for those opened with a certificate warning. The numbers "
         "below apply to the automatic mode as well — it chooses WHEN to fetch in pieces, not how "
         "big they are. There the parallel count is a ceiling rather than a setting: the app "
         "starts with one connection and works up towards it until the network objects.";
}

// The configuration is copied into the function, so it may outlive the caller's. The file is read
// again at each call, which lets later saves show up.
PiecesLoadFn piecesLoader(config::Client cfg) {
  return [cfg = std::move(cfg)] {
    return std::pair{LoadPiecesMode(cfg.StateDir), LoadPieces(cfg.StateDir)};
  };
}

PiecesSaveFn piecesSaver(config::Client cfg) {
  return [cfg = std::move(cfg)](std::string_view mode, const bridge::Pieces& p) {
    return SavePiecesMode(cfg.StateDir, mode, p);
  };
}

ChainLoadFn chainLoader(config::Client cfg) {
  return [cfg = std::move(cfg)] {
    DirectChain c = LoadDirectChain(cfg.StateDir);
    // Hands over the built-in list to display but keeps ok false, so the caller can still see that
    // the user has chosen nothing.
    if (!c.ok) return DirectChain{builtin::defaultProviders(), 0, false};
    return c;
  };
}

// Saving an empty list through this function removes the stored choice, after which chainLoader
// returns the built-in providers again.
ChainSaveFn chainSaver(config::Client cfg) {
  return [cfg = std::move(cfg)](const std::vector<std::string>& providers, int agree) {
    return SaveDirectChain(cfg.StateDir, providers, agree);
  };
}

}  // namespace fenra::clientflow
