// What the launcher needs from the operating system: its folders, the user's language, process
// liveness, the two message boxes and running the browser.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace fenra::launcher::platform {

// The launcher's own executable, symbolic links resolved.
Result<std::string> executablePath();

// The per-user folder the launcher keeps its state under: config::localAppData().
std::string localAppData();

// The user's interface language (one of the six codes) from LC_ALL, LC_MESSAGES or LANG, the
// first that is set and not empty.
std::string uiLang();

// True while the process exists and has not exited: a zombie is not alive.
bool processAlive(pid_t pid);
// The process's parent, 0 when it cannot be read.
pid_t parentOf(pid_t pid);
// The process's arguments, argv[0] first; empty when they cannot be read.
std::vector<std::string> commandLine(pid_t pid);

// Message box types and answers, as the launcher's flow knows them.
inline constexpr int boxErrorOK = 16;    // an OK button and the error icon
inline constexpr int boxInfoOK = 64;     // an OK button and the information icon
inline constexpr int boxYesNoInfo = 68;  // Yes and No buttons and the information icon
inline constexpr int answerNone = 0;     // no way to ask: nobody answered
inline constexpr int answerOK = 1;
inline constexpr int answerYes = 6;
inline constexpr int answerNo = 7;

// Shows the text: a dialog (zenity, in the C.UTF-8 locale with the buttons in the user's
// language) when a display is available; otherwise, or when the dialog could not be shown, a
// prompt on the controlling terminal when there is one; otherwise nobody is asked and the answer
// is answerNone, so an unattended start never agrees on the user's behalf. What kept the user
// from being asked is logged. An error or information box is also always written to standard
// error. A stop signal (stop_signals.hpp) ends the dialog or the prompt: answerNone. With
// FENRA_ASK_ON_TERMINAL=1 a question goes to the terminal even where a display is (one that
// nobody sees, such as a script's own X server).
int messageBox(std::string_view title, std::string_view text, int type);

// What this platform's browser needs besides the common arguments: no sandbox for root (the
// browser refuses to start otherwise), and no background networking, which on a closed network
// only waits and logs.
std::vector<std::string> browserExtraArgs();

// Starts the program with the arguments (argv[0] is the program), standard input from
// /dev/null and standard output and error to outputFd (/dev/null when it is -1). Signals the
// launcher ignores or blocks are not passed on. A program that endsWithLauncher gets SIGTERM
// when the launcher ends, however it ends; start it from the main thread.
Result<pid_t> startProcess(const std::string& program, const std::vector<std::string>& args,
                           int outputFd, bool endsWithLauncher = false);

// True once the child has ended (it is then reaped); does not wait.
bool ended(pid_t pid);

// Waits for the child to end. An error for an exit status other than 0 ("exit status 3") or a
// signal ("signal: Killed").
Status waitProcess(pid_t pid);

}  // namespace fenra::launcher::platform
