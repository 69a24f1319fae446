// How tavelin-mcp ends when its host stops it with a signal instead of waiting for the reply.
#pragma once

namespace tavelin::mcp {

// Takes SIGTERM, SIGINT and SIGHUP away from their default action: a thread of their own receives
// them, ends the running repair's ffmpeg children, removes its temporaries and partial output, and
// then lets the process die by the same signal. An output that was there before stays as it was.
// A signal the starter left ignored (nohup, a shell's background job) stays ignored.
// Call first thing in main, before any other thread starts, so that every thread inherits the mask;
// when the thread cannot start, the signals keep their default action.
void end_repairs_on_host_signals();

// Called by main before it returns. Once a signal is being handled the process ends by it, so a
// repair that fails because its children were killed can't end the process first with status 0;
// after this call, a late signal waits for the normal end.
void end_without_host_signals();

}  // namespace tavelin::mcp
