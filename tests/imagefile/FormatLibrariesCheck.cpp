// The Windows builds' format libraries, linked statically as the programs link them: each encodes
// a small picture in memory with its own encoder and decodes it again, and the pixels must come
// back (exactly for the lossless formats, closely for JPEG and lossy WebP). libtiff also tells
// which codecs it was built with, and that its Deflate codec has libdeflate. Prints one line per
// library and "format libraries: OK" at the end, or what failed, and then exits non-zero.
#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <gif_lib.h>
#include <tiffio.h>

extern "C" {
// libjpeg-turbo's own test of the processor's SIMD support, which its decoder and encoder consult
// (not in the public headers, but a global function of the library).
int jsimd_can_rgb_ycc(void);
int jsimd_can_idct_islow(void);
}

namespace {

// Only Fail raises this count, and main turns it into the exit code. It counts failures rather
// than libraries, since one check can report several.
int failures = 0;

// Reports and counts a failure but does not stop anything. It returns void so that a check, itself
// void, can leave with "return Fail(...)"; where a check calls it without return, the rest of that
// check still runs.
void Fail(const std::string& library, const std::string& what) {
  std::printf("FAILED %s: %s\n", library.c_str(), what.c_str());
  ++failures;
}

// The sample formulas in TestPixels rely on these sizes to stay within a byte: x ends at 23 and y
// at 15. A larger picture would make the samples wrap, and the sharp edges would cost the lossy
// codecs their closeness.
constexpr int kWidth = 24;
constexpr int kHeight = 16;

// A smooth picture with some colour in it: close enough to a photo for a lossy codec to keep it
// within a few levels.
std::vector<uint8_t> TestPixels(int channels) {
  // Rows are packed without padding, so a row takes kWidth * channels bytes and the buffer 1152
  // bytes for 3 channels or 1536 for 4. The strides given to the encoders depend on this.
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * channels);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * kWidth + x) * channels];
      // Over the picture this sample runs from 40 to 201, the second from 200 down to 65 and the
      // third from 90 to 204, so no cast cuts anything off.
      p[0] = static_cast<uint8_t>(40 + x * 7);
      p[1] = static_cast<uint8_t>(200 - y * 9);
      p[2] = static_cast<uint8_t>(90 + (x + y) * 3);
      // Alpha falls from 255 to 140 and never reaches 0. That matters for lossless WebP, whose
      // default settings may change the colour of fully transparent pixels.
      if (channels == 4) p[3] = static_cast<uint8_t>(255 - x * 5);
    }
  }
  return pixels;
}

// The largest difference of one sample; -1 when the sizes differ.
int MaxDifference(const std::vector<uint8_t>& a, const uint8_t* b, size_t size) {
  // This comes before any sample is read, because the loop indexes both buffers up to size.
  if (a.size() != size) return -1;
  int most = 0;
  for (size_t i = 0; i < size; ++i) {
    int d = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    if (d > most) most = d;
  }
  return most;
}

// Shared end of the round trips: tolerance is 0 where the codec must be exact. It reports at most
// one failure, with the largest difference, and returns nothing, so the caller goes on to its
// summary line either way.
void CheckSame(const std::string& library, const std::vector<uint8_t>& expected, const uint8_t* got, size_t size,
               int tolerance) {
  int d = MaxDifference(expected, got, size);
  // The size mismatch needs its own branch: -1 is not above any tolerance used here, so the second
  // test alone would let it pass.
  if (d < 0) {
    Fail(library, "decoded " + std::to_string(size) + " bytes, not " + std::to_string(expected.size()));
  } else if (d > tolerance) {
    Fail(library, "a sample differs by " + std::to_string(d) + " (at most " + std::to_string(tolerance) + ")");
  }
}

void CheckZlib() {
  // Compares the library linked in with the header compiled against. A mismatch is counted, and
  // the round trip is still tried.
  if (std::strcmp(zlibVersion(), ZLIB_VERSION) != 0) {
    Fail("zlib", std::string("the library is ") + zlibVersion() + ", the header " + ZLIB_VERSION);
  }
  std::vector<uint8_t> data = TestPixels(3);
  // packed_size goes in as the capacity of the buffer and comes out of compress2 as the length
  // really used; uncompress must be given that length, not packed.size().
  uLongf packed_size = compressBound(data.size());
  std::vector<uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, data.data(), data.size(), 9) != Z_OK) {
    return Fail("zlib", "compress2 failed");
  }
  // Twice the expected size, so that a result that is somewhat too long still fits and CheckSame
  // can report its length. back_size is likewise capacity first and decoded length afterwards.
  std::vector<uint8_t> back(data.size() * 2);
  uLongf back_size = back.size();
  if (uncompress(back.data(), &back_size, packed.data(), packed_size) != Z_OK) {
    return Fail("zlib", "uncompress failed");
  }
  CheckSame("zlib", data, back.data(), back_size, 0);
  std::printf("zlib %s: %zu bytes packed to %lu\n", zlibVersion(), data.size(), static_cast<unsigned long>(packed_size));
}

// manager has to stay the first member: libjpeg knows only the address of the jpeg_error_mgr, and
// JpegErrorExit casts that address back to the whole JpegError.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return, and its default ends the process. This one
// jumps back to the setjmp in CheckJpeg instead, so it may be called only while that block is
// still running.
void JpegErrorExit(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  // The text is formatted before the jump, while the codec object still holds the error's
  // parameters; the code after setjmp destroys that object and uses only the copied message.
  info->err->format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

void CheckJpeg() {
  std::vector<uint8_t> pixels = TestPixels(3);
  unsigned char* encoded = nullptr;
  unsigned long encoded_size = 0;
  // These stand outside the two blocks because the comparison needs them after the decompressor is
  // destroyed.
  std::vector<uint8_t> decoded;
  int width = 0, height = 0, components = 0;
  {
    jpeg_compress_struct info;
    JpegError error;
    // jpeg_std_error fills in the default handlers, so error_exit is replaced after it. Both come
    // before jpeg_create_compress, which can already raise an error itself.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    // setjmp gives 0 on the direct pass and 1 when JpegErrorExit jumps here, so this block is the
    // cleanup for a failure in any libjpeg call below it.
    if (setjmp(error.jump)) {
      jpeg_destroy_compress(&info);
      std::free(encoded);
      return Fail("libjpeg", std::string("encoding: ") + error.message);
    }
    jpeg_create_compress(&info);
    // With a null buffer and size 0 the library allocates the output itself. The pointer and size
    // are complete after jpeg_finish_compress, and the buffer then belongs to the caller, who
    // releases it with free.
    jpeg_mem_dest(&info, &encoded, &encoded_size);
    info.image_width = kWidth;
    info.image_height = kHeight;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; the quality follows, since the
    // defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop and picks the next
    // row.
    while (info.next_scanline < info.image_height) {
      JSAMPROW row = &pixels[static_cast<size_t>(info.next_scanline) * kWidth * 3];
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
  }
  {
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    if (setjmp(error.jump)) {
      jpeg_destroy_decompress(&info);
      std::free(encoded);
      return Fail("libjpeg", std::string("decoding: ") + error.message);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, encoded, encoded_size);
    jpeg_read_header(&info, TRUE);
    // jpeg_read_header chooses a default output colour space, and jpeg_start_decompress acts on
    // the choice, so the override must stand between the two.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    width = static_cast<int>(info.output_width);
    height = static_cast<int>(info.output_height);
    components = info.output_components;
    // The output dimensions are settled only by jpeg_start_decompress, so the buffer cannot be
    // sized earlier.
    decoded.resize(static_cast<size_t>(width) * height * components);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = &decoded[static_cast<size_t>(info.output_scanline) * width * components];
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
  }
  std::free(encoded);
  // The byte count alone would not do: a 16x24 picture with 3 components has the same 1152 bytes
  // as one of 24x16.
  if (width != kWidth || height != kHeight || components != 3) {
    return Fail("libjpeg", "decoded " + std::to_string(width) + "x" + std::to_string(height) + "x" +
                               std::to_string(components));
  }
  CheckSame("libjpeg", pixels, decoded.data(), decoded.size(), 16);
  int simd_colour = jsimd_can_rgb_ycc(), simd_idct = jsimd_can_idct_islow();
#ifdef _WIN64
  // Every x86-64 processor has SSE2, which the 64-bit SIMD code needs and no more: the library
  // built without its SIMD code or without nasm would say no.
  if (!simd_colour || !simd_idct) Fail("libjpeg", "its SIMD code is not used on an x86-64 processor");
#endif
  std::printf("libjpeg-turbo %d (libjpeg %d): %lu bytes, SIMD colour conversion %s, SIMD IDCT %s\n",
              LIBJPEG_TURBO_VERSION_NUMBER, JPEG_LIB_VERSION, encoded_size, simd_colour ? "yes" : "no",
              simd_idct ? "yes" : "no");
}

void CheckPng() {
  if (png_access_version_number() != PNG_LIBPNG_VER) {
    Fail("libpng", "the library is " + std::to_string(png_access_version_number()) + ", the header " +
                       std::to_string(PNG_LIBPNG_VER));
  }
  std::vector<uint8_t> pixels = TestPixels(4);
  png_image image;
  // The simplified libpng interface expects a zeroed structure with its version set before the
  // first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the size needed; the second call below writes the
  // file. The row stride of 0 means tightly packed rows, as TestPixels makes them.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    return Fail("libpng", std::string("sizing: ") + image.message);
  }
  std::vector<uint8_t> encoded(size);
  if (!png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return Fail("libpng", std::string("encoding: ") + image.message);
  }
  png_image read;
  std::memset(&read, 0, sizeof read);
  read.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&read, encoded.data(), size)) {
    return Fail("libpng", std::string("reading the header: ") + read.message);
  }
  // The header read sets format to what the file holds. Asking for RGBA has to come before
  // PNG_IMAGE_SIZE, which depends on it: 24 * 16 * 4 gives 1536 bytes.
  read.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> decoded(PNG_IMAGE_SIZE(read));
  if (!png_image_finish_read(&read, nullptr, decoded.data(), 0, nullptr)) {
    return Fail("libpng", std::string("decoding: ") + read.message);
  }
  if (read.width != kWidth || read.height != kHeight) return Fail("libpng", "the size changed");
  CheckSame("libpng", pixels, decoded.data(), decoded.size(), 0);
  std::printf("libpng %s (zlib %s): %zu bytes\n", png_get_libpng_ver(nullptr), zlibVersion(),
              static_cast<size_t>(size));
}

void CheckWebp() {
  if (WebPGetDecoderVersion() != WebPGetEncoderVersion()) Fail("libwebp", "decoder and encoder versions differ");
  std::vector<uint8_t> rgba = TestPixels(4);
  uint8_t* encoded = nullptr;
  size_t size = WebPEncodeLosslessRGBA(rgba.data(), kWidth, kHeight, kWidth * 4, &encoded);
  if (size == 0) return Fail("libwebp", "lossless encoding failed");
  int width = 0, height = 0;
  uint8_t* decoded = WebPDecodeRGBA(encoded, size, &width, &height);
  // A failure here does not return, so that both buffers are still freed and the lossy half still
  // runs.
  if (!decoded || width != kWidth || height != kHeight) {
    Fail("libwebp", "the lossless picture does not decode at its size");
  } else {
    CheckSame("libwebp lossless", rgba, decoded, static_cast<size_t>(width) * height * 4, 0);
  }
  WebPFree(decoded);
  WebPFree(encoded);

  // Lossy, through the sharp RGB to YUV conversion (libsharpyuv's code, which must be linked in).
  std::vector<uint8_t> rgb = TestPixels(3);
  WebPConfig config;
  WebPPicture picture;
  WebPMemoryWriter writer;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return Fail("libwebp", "version mismatch");
  config.quality = 95;
  config.use_sharp_yuv = 1;
  // Set before the import, so that the picture keeps its RGB samples and WebPEncode converts them
  // with the sharp method. Otherwise the import would convert to YUV on its own and use_sharp_yuv
  // would have no effect.
  picture.use_argb = 1;
  picture.width = kWidth;
  picture.height = kHeight;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  bool encoded_lossy = WebPPictureImportRGB(&picture, rgb.data(), kWidth * 3) && WebPEncode(&config, &picture);
  // The error code is taken before the picture is freed. Freeing the picture leaves the encoded
  // bytes alone, as they belong to writer.
  int error = picture.error_code;
  WebPPictureFree(&picture);
  if (!encoded_lossy) {
    WebPMemoryWriterClear(&writer);
    return Fail("libwebp", "lossy encoding failed, error " + std::to_string(error));
  }
  decoded = WebPDecodeRGB(writer.mem, writer.size, &width, &height);
  if (!decoded || width != kWidth || height != kHeight) {
    Fail("libwebp", "the lossy picture does not decode at its size");
  } else {
    CheckSame("libwebp lossy", rgb, decoded, static_cast<size_t>(width) * height * 3, 24);
  }
  WebPFree(decoded);
  int version = WebPGetDecoderVersion();
  // The version is packed one byte to a part: 0x020305 would print as 2.3.5.
  std::printf("libwebp %d.%d.%d: lossless %zu bytes, lossy with sharp YUV %zu bytes\n", version >> 16,
              (version >> 8) & 0xff, version & 0xff, size, writer.size);
  // Cleared only after the summary, because clearing also resets writer.size.
  WebPMemoryWriterClear(&writer);
}

// An in-memory file for the giflib and libtiff callbacks. GifWrite only appends and leaves
// position at 0, ready for reading; the TIFF callbacks move position in both directions of use.
struct Memory {
  std::vector<uint8_t> bytes;
  size_t position = 0;
};

int GifWrite(GifFileType* gif, const GifByteType* data, int size) {
  auto* memory = static_cast<Memory*>(gif->UserData);
  memory->bytes.insert(memory->bytes.end(), data, data + size);
  return size;
}

// Near the end it hands over fewer bytes than asked, and giflib takes a short count as a failed
// read. position grows only by what was copied, so the subtraction cannot wrap.
int GifRead(GifFileType* gif, GifByteType* data, int size) {
  auto* memory = static_cast<Memory*>(gif->UserData);
  size_t n = std::min(static_cast<size_t>(size), memory->bytes.size() - memory->position);
  std::memcpy(data, memory->bytes.data() + memory->position, n);
  memory->position += n;
  return static_cast<int>(n);
}

void CheckGif() {
  std::vector<uint8_t> indices(static_cast<size_t>(kWidth) * kHeight);
  // 37 is odd, so any 256 consecutive pixels use every index once, and the 384 pixels cover the
  // whole palette. Pixel 7, for example, gets 259 % 256 = 3.
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>((i * 37) % 256);
  GifColorType colours[256];
  for (int i = 0; i < 256; ++i) colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
                                               static_cast<GifByteType>(i / 2)};
  Memory memory;
  int error = 0;
  GifFileType* out = EGifOpen(&memory, GifWrite, &error);
  if (!out) return Fail("giflib", std::string("EGifOpen: ") + GifErrorString(error));
  ColorMapObject* map = GifMakeMapObject(256, colours);
  // Each step runs only if the one before succeeded, starting with the colour map. The image has
  // no map of its own (nullptr) and so uses the screen's.
  bool written = map && EGifPutScreenDesc(out, kWidth, kHeight, 8, 0, map) == GIF_OK &&
                 EGifPutImageDesc(out, 0, 0, kWidth, kHeight, false, nullptr) == GIF_OK;
  for (int y = 0; written && y < kHeight; ++y) {
    written = EGifPutLine(out, &indices[static_cast<size_t>(y) * kWidth], kWidth) == GIF_OK;
  }
  // Read before EGifCloseFile, which releases out.
  if (!written) error = out->Error;
  GifFreeMapObject(map);
  // The close stands on the left so that it runs even when writing failed; it also writes the
  // trailer that ends the GIF.
  if (EGifCloseFile(out, &error) != GIF_OK || !written) {
    return Fail("giflib", std::string("encoding: ") + GifErrorString(error));
  }
  GifFileType* in = DGifOpen(&memory, GifRead, &error);
  if (!in) return Fail("giflib", std::string("DGifOpen: ") + GifErrorString(error));
  if (DGifSlurp(in) != GIF_OK) {
    error = in->Error;
    DGifCloseFile(in, nullptr);
    return Fail("giflib", std::string("decoding: ") + GifErrorString(error));
  }
  // The order matters: the colour map is known to exist and to have 256 entries before entry 77 is
  // read. Its green was set to 255 - 77 = 178.
  if (in->ImageCount != 1 || in->SWidth != kWidth || in->SHeight != kHeight || !in->SColorMap ||
      in->SColorMap->ColorCount != 256 || in->SColorMap->Colors[77].Green != 255 - 77) {
    Fail("giflib", "the decoded screen, picture count or colours differ");
  } else {
    CheckSame("giflib", indices, in->SavedImages[0].RasterBits, indices.size(), 0);
  }
  DGifCloseFile(in, nullptr);
  std::printf("giflib %d.%d.%d: %zu bytes\n", GIFLIB_MAJOR, GIFLIB_MINOR, GIFLIB_RELEASE, memory.bytes.size());
}

tmsize_t TiffRead(thandle_t handle, void* data, tmsize_t size) {
  auto* memory = static_cast<Memory*>(handle);
  // A seek may leave position beyond the end, and the inner min keeps the subtraction from
  // wrapping: with 100 bytes and position 120 it yields 100 - 100 = 0 bytes.
  size_t n = std::min(static_cast<size_t>(size), memory->bytes.size() - std::min(memory->position, memory->bytes.size()));
  std::memcpy(data, memory->bytes.data() + memory->position, n);
  memory->position += n;
  return static_cast<tmsize_t>(n);
}

// Unlike GifWrite this cannot just append, because libtiff goes back to fill in offsets it wrote
// earlier. Writing 4 bytes at position 4 of 8 overwrites; writing 10 at position 8 grows the file
// to 18.
tmsize_t TiffWrite(thandle_t handle, void* data, tmsize_t size) {
  auto* memory = static_cast<Memory*>(handle);
  if (memory->bytes.size() < memory->position + size) memory->bytes.resize(memory->position + size);
  std::memcpy(memory->bytes.data() + memory->position, data, static_cast<size_t>(size));
  memory->position += static_cast<size_t>(size);
  return size;
}

// SEEK_SET takes the offset as it is. Moving past the end allocates nothing; TiffWrite grows the
// bytes when something is written there.
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* memory = static_cast<Memory*>(handle);
  if (whence == SEEK_CUR) offset += memory->position;
  if (whence == SEEK_END) offset += memory->bytes.size();
  memory->position = static_cast<size_t>(offset);
  return offset;
}

// Nothing is released here: the Memory belongs to CheckTiffCodec, which reads the bytes back after
// the writing handle is closed.
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return static_cast<Memory*>(handle)->bytes.size(); }
// Returning 0 says that the file cannot be mapped, so libtiff reads through TiffRead and TiffUnmap
// has nothing to undo.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

// Holds the latest libtiff error only. CheckTiffCodec empties it at its start, so a message from
// one codec is not reported for the next.
std::string tiff_message;
void TiffMessage(const char* module, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  tiff_message = std::string(module ? module : "") + ": " + text;
}

// subcodec: for Deflate, the one libtiff is told to use (-1: its default).
void CheckTiffCodec(uint16_t compression, const char* name, int tolerance, int subcodec = -1) {
  const std::string library = std::string("libtiff ") + name;
  std::vector<uint8_t> pixels = TestPixels(3);
  Memory memory;
  tiff_message.clear();
  TIFF* out = TIFFClientOpen("memory", "w", &memory, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                             TiffUnmap);
  if (!out) return Fail(library, "TIFFClientOpen for writing: " + tiff_message);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  // The whole picture goes into one strip, so that reading strip 0 below yields all 1152 bytes.
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, kHeight);
  // The compression is set before the quality and the subcodec, since those tags exist only once
  // their codec is chosen.
  bool written = TIFFSetField(out, TIFFTAG_COMPRESSION, compression) == 1;
  if (compression == COMPRESSION_JPEG) TIFFSetField(out, TIFFTAG_JPEGQUALITY, 95);
  if (subcodec >= 0 && TIFFSetField(out, TIFFTAG_DEFLATE_SUBCODEC, subcodec) != 1) {
    TIFFClose(out);
    return Fail(library, "not built with it: " + tiff_message);
  }
  for (int y = 0; written && y < kHeight; ++y) {
    written = TIFFWriteScanline(out, &pixels[static_cast<size_t>(y) * kWidth * 3], y, 0) == 1;
  }
  // Closing writes out what is still buffered and the directory, so the file in memory is complete
  // only after this.
  TIFFClose(out);
  if (!written) return Fail(library, "writing: " + tiff_message);

  memory.position = 0;
  TIFF* in = TIFFClientOpen("memory", "r", &memory, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                            TiffUnmap);
  if (!in) return Fail(library, "TIFFClientOpen for reading: " + tiff_message);
  // TIFFGetField writes through untyped pointers, so these widths must match the tags: 16 bits for
  // compression, 32 for the dimensions. The zeros make a tag that is absent fail the comparison
  // below.
  uint16_t stored = 0;
  uint32_t width = 0, height = 0;
  TIFFGetField(in, TIFFTAG_COMPRESSION, &stored);
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
  std::vector<uint8_t> decoded(pixels.size());
  // Besides being a check, this guards decoded, which is sized for the expected picture; nothing
  // is read into it when the dimensions differ.
  bool read = stored == compression && width == kWidth && height == kHeight;
  if (subcodec >= 0) {  // the whole strip at once, which libtiff decodes with libdeflate
    read = read && TIFFReadEncodedStrip(in, 0, decoded.data(), static_cast<tmsize_t>(decoded.size())) ==
                       static_cast<tmsize_t>(decoded.size());
  }
  for (int y = 0; read && subcodec < 0 && y < kHeight; ++y) {
    read = TIFFReadScanline(in, &decoded[static_cast<size_t>(y) * kWidth * 3], y, 0) == 1;
  }
  TIFFClose(in);
  if (!read) return Fail(library, "reading back: " + tiff_message);
  CheckSame(library, pixels, decoded.data(), decoded.size(), tolerance);
  std::printf("libtiff %s: %zu bytes\n", name, memory.bytes.size());
}

void CheckTiff() {
  // Installed before any other libtiff call here, so that errors land in tiff_message for the
  // failure reports; warnings are dropped.
  TIFFSetErrorHandler(TiffMessage);
  TIFFSetWarningHandler(nullptr);
  struct Codec {
    uint16_t compression;
    const char* name;
    bool wanted;
  };
  // The codecs photos come in, and those the build leaves out.
  const Codec codecs[] = {
      {COMPRESSION_NONE, "none", true},          {COMPRESSION_LZW, "LZW", true},
      {COMPRESSION_ADOBE_DEFLATE, "Deflate", true}, {COMPRESSION_PACKBITS, "PackBits", true},
      {COMPRESSION_JPEG, "JPEG", true},          {COMPRESSION_OJPEG, "old JPEG", false},
      {COMPRESSION_CCITTFAX4, "CCITT G4", false}, {COMPRESSION_PIXARLOG, "PixarLog", false},
      {COMPRESSION_LZMA, "LZMA", false},         {COMPRESSION_ZSTD, "ZSTD", false},
      {COMPRESSION_WEBP, "WebP", false},         {COMPRESSION_JBIG, "JBIG", false},
      {COMPRESSION_LERC, "LERC", false},         {COMPRESSION_SGILOG, "LogLuv", false},
      {COMPRESSION_THUNDERSCAN, "ThunderScan", false}, {COMPRESSION_NEXT, "NeXT", false},
  };
  for (const Codec& codec : codecs) {
    // Fails in both directions: a wanted codec that is absent is "missing", and an unwanted one
    // that is present is "built in". The != 0 turns the library's int into a bool for the
    // comparison.
    if ((TIFFIsCODECConfigured(codec.compression) != 0) != codec.wanted) {
      Fail("libtiff", std::string("the ") + codec.name + " codec is " + (codec.wanted ? "missing" : "built in"));
    }
  }
  // The version text has several lines and only the first is printed; without a line break, find
  // gives npos and substr keeps it all.
  std::printf("%s\n", std::string(TIFFGetVersion()).substr(0, std::string(TIFFGetVersion()).find('\n')).c_str());
  CheckTiffCodec(COMPRESSION_NONE, "none", 0);
  CheckTiffCodec(COMPRESSION_LZW, "LZW", 0);
  CheckTiffCodec(COMPRESSION_ADOBE_DEFLATE, "Deflate", 0);
  // Deflate through libdeflate, as the distribution's libtiff has it, for a whole strip at a time.
  CheckTiffCodec(COMPRESSION_ADOBE_DEFLATE, "Deflate through libdeflate", 0, DEFLATE_SUBCODEC_LIBDEFLATE);
  CheckTiffCodec(COMPRESSION_PACKBITS, "PackBits", 0);
  CheckTiffCodec(COMPRESSION_JPEG, "JPEG", 16);
}

}  // namespace

// The checks run one after another whatever the earlier ones found, so one run shows the failures
// of all the libraries.
int main() {
  CheckZlib();
  CheckJpeg();
  CheckPng();
  CheckWebp();
  CheckGif();
  CheckTiff();
  if (failures) {
    std::printf("format libraries: %d FAILED\n", failures);
    return 1;
  }
  std::printf("format libraries: OK\n");
  return 0;
}
