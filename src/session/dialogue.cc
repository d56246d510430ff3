// The dialogue's questions.
#include <iostream>
#include <limits>

#include "rules/ascii.h"
#include "session/session.h"

char ask_continue(std::string_view question, AnswerForm form) {
  std::cout << question;
  // Standard input is tied to standard output, so the question shows before
  // the read waits. At end of input the read leaves |answer| untouched.
  char answer = '\0';
  // One answer per line: what else was typed on it (the "es" of "yes") must
  // not answer the next question.
  if (std::cin >> answer) std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  if (form == AnswerForm::Strict) std::cout << "\n\n";
  return ascii_upper(answer);
}
