// What the user agrees to before Fenra Browser opens zarn sites straight from the device, and
// the small helpers the start-up flow's log lines need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace fenra::clientflow {

// The five consent paragraphs in the language Lang gives for the tag, with the default chain
// providers' hosts filled in.
std::vector<std::string> BrowserConsent(std::string_view tag);

// The answers to the consent question in one language: the two buttons, and the word typed to
// agree where the question is asked on a terminal.
struct ConsentAnswers {
  std::string_view yes;
  std::string_view no;
  std::string_view typedYes;     // what typeToAgree asks for ("yes"); "yes" is taken too
  std::string_view typeToAgree;  // "Type yes to agree, anything else to decline: "
};
// The answers in the language Lang gives for the tag.
ConsentAnswers ConsentAnswersFor(std::string_view tag);

// Every "{hosts}" replaced by the default providers' hosts joined with ", ". The default list is
// named even when the user chose other providers: the text is shown before any choice is made.
std::vector<std::string> fillHosts(std::vector<std::string> paragraphs);

// The host (and port, if any) of each URL: a leading "https://", then "http://", dropped and the
// text cut at its first "/".
std::vector<std::string> hostsOf(const std::vector<std::string>& urls);

// True when the error comes from the browser's side of a TLS handshake: it refused this
// device's certificate or closed the connection before the handshake finished.
bool isBrowserLeg(const Error& e);

}  // namespace fenra::clientflow
