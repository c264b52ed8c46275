// s2ref is the independent S2 peer of the capture-file tests: it writes S2
// streams with the reference encoder (64 KiB or 512 KiB blocks, with or
// without the seek index, default or "better" compression), reads them,
// seeks in them through their index, and generates deterministic pcap-like
// test data. It is built offline from Debian's Go and its packaged S2
// library (see CMakeLists.txt of zpcapkit/vfs):
//
//	GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off go build -o s2ref main.go
//
// Commands:
//
//	s2ref gen -size N -seed S OUT
//	s2ref compress [-block 65536] [-better] [-noindex] [-snappy] IN OUT
//	s2ref decompress IN OUT
//	s2ref seek -source SRC [-n 10000] [-seed S] [-maxlen 65536] FILE
//
// Every command exits 0 on success and 1 with a message on standard error
// otherwise; seek prints "ok N reads" when every read matched the source.
package main

import (
	"bytes"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"os"

	"github.com/klauspost/compress/s2"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "s2ref: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: s2ref gen|compress|decompress|seek ...")
	}
	args := os.Args[2:]
	switch os.Args[1] {
	case "gen":
		gen(args)
	case "compress":
		compress(args)
	case "decompress":
		decompress(args)
	case "seek":
		seek(args)
	default:
		fail("unknown command %q", os.Args[1])
	}
}

// gen writes pcap-like records: a global header, then packets whose
// headers vary a little, whose payloads are mostly text, some random bytes,
// and now and then a repeat of an earlier random payload from far back, so
// that the encoder makes long copies and repeats.
func gen(args []string) {
	fs := flag.NewFlagSet("gen", flag.ExitOnError)
	size := fs.Int("size", 1<<20, "bytes to write")
	seed := fs.Int64("seed", 1, "random seed")
	fs.Parse(args)
	if fs.NArg() != 1 {
		fail("gen: one output file")
	}
	rng := rand.New(rand.NewSource(*seed))
	var out bytes.Buffer
	hdr := make([]byte, 24)
	binary.LittleEndian.PutUint32(hdr[0:], 0xa1b2c3d4)
	binary.LittleEndian.PutUint16(hdr[4:], 2)
	binary.LittleEndian.PutUint16(hdr[6:], 4)
	binary.LittleEndian.PutUint32(hdr[16:], 65535)
	binary.LittleEndian.PutUint32(hdr[20:], 1)
	out.Write(hdr)
	var randoms [][]byte
	ts := uint32(1700000000)
	seq := uint32(1)
	for out.Len() < *size {
		var payload []byte
		switch k := rng.Intn(100); {
		case k < 3:
			payload = make([]byte, 64+rng.Intn(448))
			rng.Read(payload)
			randoms = append(randoms, payload)
		case k < 6 && len(randoms) > 0:
			payload = randoms[rng.Intn(len(randoms))]
		default:
			payload = []byte(fmt.Sprintf("GET /api/v%d/items/%d?page=%d HTTP/1.1\r\nHost: sensor-%d.example\r\n"+
				"User-Agent: probe/%d.%d\r\nAccept: */*\r\n\r\n", rng.Intn(3), rng.Intn(1000), rng.Intn(50),
				rng.Intn(20), rng.Intn(3), rng.Intn(9)))
		}
		pkt := make([]byte, 54, 54+len(payload))
		for i := 0; i < 12; i++ {
			pkt[i] = byte(0x10 + i)
		}
		pkt[12], pkt[13], pkt[14] = 0x08, 0x00, 0x45
		binary.BigEndian.PutUint16(pkt[16:], uint16(40+len(payload)))
		binary.BigEndian.PutUint32(pkt[26:], 0x0a000000|uint32(rng.Intn(16)))
		binary.BigEndian.PutUint32(pkt[30:], 0xc0a80001)
		binary.BigEndian.PutUint16(pkt[34:], uint16(32768+rng.Intn(64)))
		binary.BigEndian.PutUint16(pkt[36:], 80)
		binary.BigEndian.PutUint32(pkt[38:], seq)
		seq += uint32(len(payload))
		pkt = append(pkt, payload...)
		rec := make([]byte, 16)
		ts += uint32(rng.Intn(2))
		binary.LittleEndian.PutUint32(rec[0:], ts)
		binary.LittleEndian.PutUint32(rec[4:], uint32(rng.Intn(1000))*1000)
		binary.LittleEndian.PutUint32(rec[8:], uint32(len(pkt)))
		binary.LittleEndian.PutUint32(rec[12:], uint32(len(pkt)))
		out.Write(rec)
		out.Write(pkt)
	}
	if err := os.WriteFile(fs.Arg(0), out.Bytes()[:*size], 0o644); err != nil {
		fail("gen: %v", err)
	}
}

func compress(args []string) {
	fs := flag.NewFlagSet("compress", flag.ExitOnError)
	block := fs.Int("block", 64<<10, "block size")
	better := fs.Bool("better", false, "the better (slower) encoder")
	noindex := fs.Bool("noindex", false, "no seek index at the end")
	snappy := fs.Bool("snappy", false, "Snappy-compatible stream")
	fs.Parse(args)
	if fs.NArg() != 2 {
		fail("compress: an input and an output file")
	}
	in, err := os.ReadFile(fs.Arg(0))
	if err != nil {
		fail("compress: %v", err)
	}
	out, err := os.Create(fs.Arg(1))
	if err != nil {
		fail("compress: %v", err)
	}
	opts := []s2.WriterOption{s2.WriterBlockSize(*block), s2.WriterConcurrency(1)}
	if !*noindex {
		opts = append(opts, s2.WriterAddIndex())
	}
	if *better {
		opts = append(opts, s2.WriterBetterCompression())
	}
	if *snappy {
		opts = append(opts, s2.WriterSnappyCompat())
	}
	w := s2.NewWriter(out, opts...)
	if _, err := w.Write(in); err != nil {
		fail("compress: %v", err)
	}
	if err := w.Close(); err != nil {
		fail("compress: %v", err)
	}
	if err := out.Close(); err != nil {
		fail("compress: %v", err)
	}
}

func decompress(args []string) {
	if len(args) != 2 {
		fail("decompress: an input and an output file")
	}
	in, err := os.Open(args[0])
	if err != nil {
		fail("decompress: %v", err)
	}
	out, err := os.Create(args[1])
	if err != nil {
		fail("decompress: %v", err)
	}
	if _, err := io.Copy(out, s2.NewReader(in)); err != nil {
		fail("decompress: %v", err)
	}
	if err := out.Close(); err != nil {
		fail("decompress: %v", err)
	}
}

// seek reads n random ranges through the stream's own index, from the start
// and from the end, in random order (backwards too), and compares each with
// the source.
func seek(args []string) {
	fs := flag.NewFlagSet("seek", flag.ExitOnError)
	source := fs.String("source", "", "the uncompressed content")
	n := fs.Int("n", 10000, "reads")
	seed := fs.Int64("seed", 1, "random seed")
	maxlen := fs.Int("maxlen", 64<<10, "longest read")
	fs.Parse(args)
	if fs.NArg() != 1 || *source == "" {
		fail("seek: -source and one S2 file")
	}
	want, err := os.ReadFile(*source)
	if err != nil {
		fail("seek: %v", err)
	}
	f, err := os.Open(fs.Arg(0))
	if err != nil {
		fail("seek: %v", err)
	}
	rs, err := s2.NewReader(f).ReadSeeker(true, nil)
	if err != nil {
		fail("seek: %v", err)
	}
	rng := rand.New(rand.NewSource(*seed))
	size := int64(len(want))
	buf := make([]byte, *maxlen)
	for i := 0; i < *n; i++ {
		off := rng.Int63n(size + 1)
		length := int64(rng.Intn(*maxlen + 1))
		if off+length > size {
			length = size - off
		}
		var at int64
		if rng.Intn(4) == 0 {
			at, err = rs.Seek(off-size, io.SeekEnd)
		} else {
			at, err = rs.Seek(off, io.SeekStart)
		}
		if err != nil {
			fail("seek: read %d: seek to %d: %v", i, off, err)
		}
		if at != off {
			fail("seek: read %d: at %d, wanted %d", i, at, off)
		}
		if _, err := io.ReadFull(rs, buf[:length]); err != nil {
			fail("seek: read %d: %d bytes at %d: %v", i, length, off, err)
		}
		if !bytes.Equal(buf[:length], want[off:off+length]) {
			fail("seek: read %d: %d bytes at %d differ from the source", i, length, off)
		}
	}
	fmt.Printf("ok %d reads\n", *n)
}
