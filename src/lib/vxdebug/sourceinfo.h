// Code locations of a function of interest and of its caller, for messages
// such as where a lock was taken.
#pragma once

#include <source_location>
#include <string>

namespace tavrin::vxdebug {

struct SourceInfo {
  // The function of interest: its name as the compiler spells it (from a
  // std::source_location) and the line of the call that was recorded.
  const char* pc1 = nullptr;
  unsigned Line1 = 0;
  // Its caller: a return address into it, named at run time from the
  // program's symbol table. Line tables are not read at run time, so Line2
  // stays 0.
  const void* pc2 = nullptr;
  unsigned Line2 = 0;

  // The full name of the function at pc1, "<invalid_func>" when unknown.
  std::string Func() const;
  // The full name of the function at pc2, "<invalid_func>" when it cannot be
  // resolved (a function the symbol table does not export, or no frame).
  std::string Caller() const;
};

// `here` names the function of interest and the line of its call (normally
// the default argument of an operation, i.e. its caller's call site). Counting
// the call stack from GetSourceInfo itself as frame 0, the function of
// interest is frame skip + 1 and pc2 is taken from frame skip + 2. So
// GetSourceInfo(1, loc) inside an operation whose `loc` defaults to its call
// site gives the operation's caller in pc1/Line1 and that caller's caller in
// pc2. Frames lost to inlining shift pc2 outwards; it is a hint for people.
SourceInfo GetSourceInfo(int skip, std::source_location here);

}  // namespace tavrin::vxdebug
