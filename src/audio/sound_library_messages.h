#pragma once
// The sound libraries below PortAudio print their own probing noise to the terminal when a
// microphone is looked for ("ALSA lib ... Unknown PCM dmix", "jack server is not running or
// cannot be started"). Their message handlers are pointed at our log, at debug level, so the
// terminal shows our own lines only.
namespace quillora {

// Routes the ALSA library's errors and the JACK client's errors and information into the log
// as debug lines ("[audio] ALSA: ...", "[audio] JACK: ..."). Once per process, before PortAudio
// is first initialised; later calls do nothing. Any thread.
void route_sound_library_messages();

}  // namespace quillora
