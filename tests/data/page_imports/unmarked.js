// A library whose waiting function has lost its mark.
mergeInto(LibraryManager.library, {
  // @waits for the browser
  Marked: function () {
    return Asyncify.handleAsync(async () => 1);
  },
  // Sends without waiting for the answer.
  Unmarked: function (id) {
    return Asyncify.handleAsync(async () => id);
  },
});
