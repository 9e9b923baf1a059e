# Writes the demo's list of packages: OUT/index.json and the demo package
# signed by the test key as OUT/demo.dat (scripts/run --web serves OUT beside
# the page as firmware/). The list is marked "demo": the page offers it to its
# simulated controllers only.
#   cmake -DPACKAGE=examples/demo.dat -DOUT=DIR -P demo_index.cmake
file(MAKE_DIRECTORY ${OUT})
file(COPY_FILE ${PACKAGE} ${OUT}/demo.dat)
file(SIZE ${PACKAGE} size)
file(SHA256 ${PACKAGE} sha256)
# The demo package holds images for both protocols (examples/demo_package.cpp).
file(WRITE ${OUT}/index.json "{
  \"packages\": [
    { \"file\": \"demo.dat\", \"version\": 140, \"beta\": 0, \"protocol\": \"memory\", \"ids\": [\"0x3009\", \"0x6009\"],
      \"size\": ${size}, \"sha256\": \"${sha256}\", \"demo\": true },
    { \"file\": \"demo.dat\", \"version\": 140, \"beta\": 0, \"protocol\": \"packet\", \"ids\": [\"0x0105\"],
      \"size\": ${size}, \"sha256\": \"${sha256}\", \"demo\": true }
  ]
}
")
