// A library that marks a function that does not wait.
mergeInto(LibraryManager.library, {
  // @waits for nothing
  Plain: function () {
    return 1;
  },
});
