#pragma once

namespace standin {

// Reads CORVANE_STANDIN_THREAD_ORDER once per process; an unrecognised value ends the process
// there (exit 1) with a message on standard error, before any block runs.
void read_thread_order();

}  // namespace standin
