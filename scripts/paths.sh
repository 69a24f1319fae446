# Sourced by the scripts (after they set ROOT): places in the checkout that more than one script uses.

# The engine folder: what the engine download would install, as far as this checkout has it (the
# shipped DeepFilterNet3 bundle with its licences, links to the system ffmpeg and ffprobe).
# scripts/setup prepares it; the programs started by scripts/run find it through TAVELIN_MODEL_DIR.
ENGINE_DIR="$ROOT/.engine"
