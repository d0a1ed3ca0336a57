#pragma once
// The --transcribe role: the Transcription tab's batch for people who live in a terminal.
//
//   quillora --transcribe [--language CODE] [--model NAME] [--format txt|srt|vtt|json]...
//                         FILE_OR_FOLDER...
//
// Collects the media files as the tab does, transcribes them one after the other on a worker of
// its own with the configured file model (or NAME), writes the sibling files in each format
// (--format repeated or comma-separated; the .txt alone without it) and prints one line per file
// on standard output as it finishes; notices, the service's log, the progress of the file in hand
// (a live line on a terminal) and the summary go to standard error. Never touches the tray, the
// microphone, the configuration file (read only) or a running instance.
namespace quillora {

// Exit status: 0 when every file was transcribed and written, 1 when any failed, 2 for a
// command line it cannot use (no paths, an unknown option or model, nothing to transcribe), 130
// when Control+C stopped the batch (the file in hand is abandoned and writes no .txt).
int run_transcribe_command(int argc, char** argv);

}  // namespace quillora
