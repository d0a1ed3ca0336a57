#pragma once
// The transcription worker: the process that holds the speech model. It speaks one JSON object
// per line, commands on standard input and replies on a private duplicate of the standard output
// it was started with; everything else the process prints goes to standard error.
//
//   -> {"cmd": "transcribe", "audio_path": P, "language": L, "initial_prompt": T[, "languages": A]}
//   -> {"cmd": "transcribe_path", "path": P, "language": L[, "languages": A]}
//   -> {"cmd": "load", "name": N}
//   -> {"cmd": "quit"}
//   <- {"event": "ready", "device": "cpu-int8", "model": N}
//      | {"event": "load_error", "error": E[, "damaged": true]}
//   <- {"resp": "transcribe", "ok": true, ["duration": D,] "text": T} | {..., "ok": false, "error":
//   E}
//   <- {"resp": "load", "ok": true} | {"resp": "load", "ok": false, "error": E[, "damaged": true]}
// "damaged" marks a load refused because the model's files are at fault (E names the file and
// what is wrong): a fresh copy may help, loading the same files again will not.
// "languages" (optional, a list of language codes) restricts detection when L is null or "": one
// code is used without detection, several limit it to them. Fields a worker does not know are
// ignored, so an older worker simply detects among all languages.
#include <string>

namespace quillora {

inline constexpr const char* WORKER_DEVICE = "cpu-int8";

// Runs the worker for model_name until "quit" or the end of standard input (exit code 0), or
// until the first load fails (exit code 1).
int transcription_worker_main(const std::string& model_name);

}  // namespace quillora
