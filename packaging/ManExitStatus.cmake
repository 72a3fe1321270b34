# Run after help2man as `cmake -DPAGE=FILE -P ManExitStatus.cmake`: the paragraph of --help
# that starts with "Exit status:" becomes the page's EXIT STATUS section, so that the exit
# codes are written once, in the program, and the page shows them where readers look.
file(READ "${PAGE}" text)
string(REPLACE "\n.PP\nExit status: " "\n.SH \"EXIT STATUS\"\n" text "${text}")
file(WRITE "${PAGE}" "${text}")
