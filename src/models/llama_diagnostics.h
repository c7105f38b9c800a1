// Where llama.cpp's and ggml's own diagnostics go. On a failed assertion ggml starts gdb (or lldb)
// to print a backtrace, whose output lands on the inherited stdout, which for the headless driver
// is the JSON protocol; and a debugger is no business of a shipped program.
#pragma once

namespace vestrion {

// Turns ggml's backtrace program off (GGML_NO_BACKTRACE, read at every abort and uncaught
// exception) and sends llama.cpp's and ggml's error messages to stderr; every other level is
// dropped. Sets an environment variable:
// call first thing in the program, before any other thread exists and before any llama.cpp call.
void configure_llama_diagnostics();

// Makes configure_llama_diagnostics send every level to stderr, not only errors: for the headless
// driver, a test program whose tests read what llama.cpp says about each load and offload. Call
// before it; the window program never does.
void keep_whole_llama_log();

}  // namespace vestrion
