// Where the tests find the source tree and the files the build made.
//
// The paths are fixed when the build is configured and live in one generated
// object of each test program, not in the test files' compile flags: a test
// file compiles the same wherever the tree lies, so a compiler cache serves
// one checkout's objects to another.
#pragma once

namespace ombtest {

const char* sourcedir();        // the repository
const char* fixturesdir();      // tests/fixtures
const char* examplesdir();      // examples
const char* messagesdir();      // host/messages
const char* manpage();          // host/ombrix/ombrix.1
const char* clipath();          // the built program
const char* librarypath();      // the built library
const char* fakelibrarypath();  // the stand-in library of the program's own tests

}  // namespace ombtest

#define OMBRIX_SOURCE_DIR (::ombtest::sourcedir())
#define OMBRIX_FIXTURES (::ombtest::fixturesdir())
#define OMBRIX_EXAMPLES (::ombtest::examplesdir())
#define OMBRIX_MESSAGES_SOURCE (::ombtest::messagesdir())
#define OMBRIX_MANPAGE (::ombtest::manpage())
#define OMBRIX_CLI_BUILT (::ombtest::clipath())
#define OMBRIX_LIBRARY (::ombtest::librarypath())
#define OMBRIX_FAKE_LIBRARY (::ombtest::fakelibrarypath())
