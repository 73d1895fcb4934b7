/*
 * Keeps the consent texts and answer words in fixed tables keyed by language code and hands out
 * the row that fits a language tag. Both lookups turn the tag into a code with Lang and fall back
 * to the first row of their table, so the two tables have to cover the same languages. The
 * paragraphs carry a placeholder that is filled on the way out from the built-in provider list, so
 * the text does not depend on settings the user saved.
 */
#include "clientflow/consent.hpp"

#include <array>

#include "clientflow/direct.hpp"
#include "config/builtin.hpp"

namespace fenra::clientflow {

namespace {

using Paragraphs = std::array<std::string_view, 5>;

// One language's row; lang is compared for equality with the code Lang returns, so it must be
// spelled exactly like that code.
struct Consent {
  std::string_view lang;
  Paragraphs text;
};

// BrowserConsent falls back to the first row, so English has to stay on top. A row with fewer than
// five paragraphs would still compile and show empty ones, because std::array fills the rest with
// empty views. A translation that misspells {hosts} would show the placeholder to the user as it
// stands.
const Consent kConsent[] = {
    {"en",
     {"Fenra Browser opens Fenra Internet sites straight from this device. That has three prices:",
      "1. The site sees your real address.",
      "2. Your network can see which Fenra Internet sites you open: the name travels in the clear "
      "when the connection starts.",
      "3. The blockchain providers the browser asks ({hosts}) see which names you look up, from "
      "your real address.",
      "It is not a way around censorship: on networks that block unknown names it does not work, "
      "and the browser will say so."}},
    {"ru",
     {"Fenra Browser открывает сайты Fenra Internet прямо с этого устройства. За это приходится "
      "платить трижды:",
      "1. Сайт видит ваш настоящий адрес.",
      "2. Ваша сеть может видеть, какие сайты Fenra Internet вы открываете: имя передаётся "
      "открытым текстом в начале соединения.",
      "3. Поставщики доступа к блокчейну, которых опрашивает браузер ({hosts}), видят, какие "
      "имена вы ищете, и ваш настоящий адрес.",
      "Это не способ обойти цензуру: в сетях, которые блокируют незнакомые имена, это не "
      "работает, и браузер об этом скажет."}},
    {"de",
     {"Fenra Browser öffnet Fenra-Internet-Seiten direkt von diesem Gerät aus. Das hat drei "
      "Kehrseiten:",
      "1. Die Seite sieht Ihre echte Adresse.",
      "2. Ihr Netzwerk kann sehen, welche Fenra-Internet-Seiten Sie öffnen: Der Name wird beim "
      "Verbindungsaufbau unverschlüsselt übertragen.",
      "3. Die Blockchain-Anbieter, die der Browser fragt ({hosts}), sehen, welche Namen Sie "
      "nachschlagen, und zwar von Ihrer echten Adresse aus.",
      "Es ist kein Weg, Zensur zu umgehen: In Netzwerken, die unbekannte Namen sperren, "
      "funktioniert es nicht, und der Browser sagt Ihnen das."}},
    {"es",
     {"Fenra Browser abre los sitios de Fenra Internet directamente desde este dispositivo. Eso "
      "tiene tres costes:",
      "1. El sitio ve su dirección real.",
      "2. Su red puede ver qué sitios de Fenra Internet abre: el nombre viaja sin cifrar al "
      "iniciarse la conexión.",
      "3. Los proveedores de blockchain a los que consulta el navegador ({hosts}) ven qué nombres "
      "busca, y desde su dirección real.",
      "No es una forma de sortear la censura: en las redes que bloquean nombres desconocidos no "
      "funciona, y el navegador se lo indicará."}},
    {"pl",
     {"Fenra Browser otwiera strony Fenra Internet bezpośrednio z tego urządzenia. Ma to trzy "
      "koszty:",
      "1. Strona widzi Twój prawdziwy adres.",
      "2. Twoja sieć może zobaczyć, które strony Fenra Internet otwierasz: nazwa jest przesyłana "
      "jawnym tekstem na początku połączenia.",
      "3. Dostawcy blockchaina, których pyta przeglądarka ({hosts}), widzą, jakich nazw szukasz, "
      "i to z Twojego prawdziwego adresu.",
      "To nie jest sposób na obejście cenzury: w sieciach, które blokują nieznane nazwy, to nie "
      "działa, a przeglądarka o tym powie."}},
    {"cs",
     {"Fenra Browser otevírá weby Fenra Internet přímo z tohoto zařízení. Má to tři nevýhody:",
      "1. Web vidí vaši skutečnou adresu.",
      "2. Vaše síť může vidět, které weby Fenra Internet otevíráte: jméno se při navazování "
      "spojení přenáší nešifrovaně.",
      "3. Poskytovatelé blockchainu, kterých se prohlížeč ptá ({hosts}), vidí, jaká jména "
      "vyhledáváte, a to z vaší skutečné adresy.",
      "Není to způsob, jak obejít cenzuru: v sítích, které blokují neznámá jména, to nefunguje, "
      "a prohlížeč vám to řekne."}},
};

struct Answers {
  std::string_view lang;
  ConsentAnswers answers;
};

// A language listed in kConsent but not here would get its own paragraphs with English buttons. In
// each row the typed word must match the one its prompt asks for; they are separate strings and
// nothing compares them.
const Answers kAnswers[] = {
    {"en", {"Yes", "No", "yes", "Type yes to agree, anything else to decline: "}},
    {"ru",
     {"Да", "Нет", "да", "Введите да, чтобы согласиться; любой другой ответ означает отказ: "}},
    {"de", {"Ja", "Nein", "ja", "Geben Sie ja ein, um zuzustimmen; alles andere lehnt ab: "}},
    {"es", {"Sí", "No", "sí", "Escriba sí para aceptar; cualquier otra respuesta lo rechaza: "}},
    {"pl", {"Tak", "Nie", "tak", "Wpisz tak, aby się zgodzić; każda inna odpowiedź to odmowa: "}},
    {"cs", {"Ano", "Ne", "ano", "Napište ano pro souhlas; cokoli jiného znamená odmítnutí: "}},
};

}  // namespace

// The returned views point at string literals, so they stay valid for as long as the program runs.
ConsentAnswers ConsentAnswersFor(std::string_view tag) {
  const std::string lang = Lang(tag);
  for (const auto& a : kAnswers) {
    if (a.lang == lang) return a.answers;
  }
  return kAnswers[0].answers;
}

std::vector<std::string> hostsOf(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  // The view is a copy, so cutting prefixes off it leaves the caller's strings as they were.
  for (std::string_view u : urls) {
    if (u.starts_with("https://")) u.remove_prefix(8);
    if (u.starts_with("http://")) u.remove_prefix(7);
    // Without a slash find gives npos and substr keeps all that is left: "h:81/v1" and "h:81" both
    // give "h:81".
    out.emplace_back(u.substr(0, u.find('/')));
  }
  return out;
}

std::vector<std::string> fillHosts(std::vector<std::string> paragraphs) {
  std::string hosts;
  for (const auto& h : hostsOf(builtin::defaultProviders())) {
    if (!hosts.empty()) hosts += ", ";
    hosts += h;
  }
  static constexpr std::string_view placeholder = "{hosts}";
  for (auto& p : paragraphs) {
    // The search resumes behind the inserted text, so a host list that itself held the placeholder
    // could not loop forever. With hosts "a, b" and a match at 10, the next search starts at 14.
    for (std::size_t at = p.find(placeholder); at != std::string::npos;
         at = p.find(placeholder, at + hosts.size())) {
      p.replace(at, placeholder.size(), hosts);
    }
  }
  return paragraphs;
}

std::vector<std::string> BrowserConsent(std::string_view tag) {
  const std::string lang = Lang(tag);
  const Consent* chosen = &kConsent[0];
  for (const auto& c : kConsent) {
    if (c.lang == lang) chosen = &c;
  }
  // The table holds views of constant text, so the paragraphs are copied into strings that
  // fillHosts can edit.
  return fillHosts(std::vector<std::string>(chosen->text.begin(), chosen->text.end()));
}

// Looks at the error's kind alone, so it is meaningful only for errors the caller knows came from
// a handshake with the browser.
bool isBrowserLeg(const Error& e) { return e.is(kinds::Refused) || e.is(kinds::Closed); }

}  // namespace fenra::clientflow
