// Defines one global integer without an initializer, so it starts at zero.
int veltra_qt_placeholder;
