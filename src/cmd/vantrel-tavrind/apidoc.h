// The operations the API documentation lists: every row of every route
// table of "/tavrin/v1" (the sensor API's, the file and notification
// routes', user management's), registered in this mode or not, and the
// server's own routes outside those tables (liveness, login and logout
// with the logout route's description, the second-factor checks, the
// single-sensor mode's Basic check for the web server, the token exchange),
// so the document is the same in every mode. Each operation carries what
// its handler binds and answers from its table's body list.
#pragma once

#include <vector>

#include "docs/docs.h"

namespace tavrin::cmd::vantrel_tavrind {

std::vector<docs::Operation> DocumentedOperations();

// The document's template of those operations, with the descriptions of the
// domain records kept apart from them; what those name wrongly goes to
// `problems`.
std::string DocumentTemplate(std::vector<std::string>* problems = nullptr);

}  // namespace tavrin::cmd::vantrel_tavrind
