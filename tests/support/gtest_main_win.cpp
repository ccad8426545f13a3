// The Windows test programs' main: GoogleTest's own, then the process ends at once with the result. MinGW programs
// under Wine were seen to hang now and then in the exit handlers after every test had passed (threads of the test
// framework and of the C runtime meeting at exit); the results are printed and flushed before.
#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
