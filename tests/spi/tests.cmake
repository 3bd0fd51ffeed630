# Plug-in host tests, added to the one test binary (Windows only).
