// Stub standing in until the terminal layer is built: there are no terminal devices to set
// up, so its start-up has nothing to do and succeeds.
extern "C" int tty_init(void) { return 0; }
