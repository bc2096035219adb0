// Shows the warnings of the core's settings (a GENOGRAPH_NUM_THREADS or
// GENOGRAPH_ISA value that could not be honoured) as RuntimeWarnings, once
// per process.
#pragma once

namespace genograph {

// Interpreter lock held. Reads the settings on first use. Returns false with
// the Python error set when the warnings filter turned a warning into an
// error.
bool warn_about_settings();

}  // namespace genograph
