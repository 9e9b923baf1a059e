// A portable file with a branch for the browser: refused by the layers' check.
#ifdef __EMSCRIPTEN__
int PageOnly();
#endif
