// Command tracegocompat reads and writes symbol index files with Go's
// encoding/gob, using the record layout of symbols.gob, so the tests can
// check that quorix writes what Go reads and reads what Go writes.
//
//	tracegocompat dump FILE         decode FILE, print it as JSON
//	tracegocompat write FILE        write the rich sample
//	tracegocompat write-small FILE  write the one-entry-per-map sample
package main

import (
	"encoding/gob"
	"encoding/json"
	"fmt"
	"os"
	"time"
)

type SymbolKind string

type Symbol struct {
	Name      string
	Kind      SymbolKind
	File      string
	Line      int
	EndLine   int
	Signature string
	Receiver  string
	Package   string
	Exported  bool
	Language  string
}

type Reference struct {
	SymbolName string
	File       string
	Line       int
	Column     int
	Context    string
	CallerName string
	CallerFile string
	CallerLine int
}

type CallEdge struct {
	Caller   string
	Callee   string
	File     string
	Line     int
	CallType string
}

type SymbolIndex struct {
	Symbols    map[string][]Symbol
	References map[string][]Reference
	CallGraph  []CallEdge
	UpdatedAt  time.Time
	Version    int
}

type gobSymbolData struct {
	Index     SymbolIndex
	FileIndex map[string]bool
}

func richSample() gobSymbolData {
	zone := time.FixedZone("", 2*3600)
	return gobSymbolData{
		Index: SymbolIndex{
			Symbols: map[string][]Symbol{
				"Start": {
					{Name: "Start", Kind: "method", File: "srv/server.go", Line: 12, Signature: "func (s *Server) Start() error {", Receiver: "Server", Exported: true, Language: "go"},
					{Name: "Start", Kind: "function", File: "cmd/main.go", Line: 3, EndLine: 9, Package: "main", Language: "go"},
				},
				"helper": {{Name: "helper", Kind: "function", File: "util.py", Line: 1, Signature: "def helper(x):", Language: "python"}},
			},
			References: map[string][]Reference{
				"helper": {
					{SymbolName: "helper", File: "srv/server.go", Line: 14, Column: 7, Context: "x := helper() // résumé", CallerName: "Start", CallerFile: "srv/server.go", CallerLine: 12},
					{SymbolName: "helper", File: "cmd/main.go", Line: 20, Context: "helper()", CallerName: "<top-level>", CallerFile: "cmd/main.go"},
				},
			},
			CallGraph: []CallEdge{
				{Caller: "Start", Callee: "helper", File: "srv/server.go", Line: 14, CallType: "direct"},
				{Caller: "Start", Callee: "Close", File: "srv/server.go", Line: 15},
			},
			UpdatedAt: time.Date(2024, 5, 1, 10, 30, 0, 123456789, zone),
			Version:   1,
		},
		FileIndex: map[string]bool{"srv/server.go": true, "cmd/main.go": true, "util.py": true},
	}
}

func smallSample() gobSymbolData {
	return gobSymbolData{
		Index: SymbolIndex{
			Symbols:    map[string][]Symbol{"Add": {{Name: "Add", Kind: "function", File: "a.go", Line: 10, Signature: "func Add(a, b int) int {", Exported: true, Language: "go"}}},
			References: map[string][]Reference{"Add": {{SymbolName: "Add", File: "a.go", Line: 10, Context: "func Add(a, b int) int {", CallerName: "Add", CallerFile: "a.go", CallerLine: 10}}},
			CallGraph:  []CallEdge{{Caller: "Add", Callee: "Add", File: "a.go", Line: 10, CallType: "direct"}},
			UpdatedAt:  time.Date(2024, 1, 1, 0, 0, 0, 0, time.UTC),
			Version:    1,
		},
		FileIndex: map[string]bool{"a.go": true},
	}
}

func write(path string, data gobSymbolData) error {
	f, err := os.Create(path)
	if err != nil {
		return err
	}
	if err := gob.NewEncoder(f).Encode(data); err != nil {
		f.Close()
		return err
	}
	return f.Close()
}

func dump(path string) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	var data gobSymbolData
	if err := gob.NewDecoder(f).Decode(&data); err != nil {
		return err
	}
	out, err := json.MarshalIndent(data, "", "  ")
	if err != nil {
		return err
	}
	fmt.Println(string(out))
	return nil
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: tracegocompat dump|write|write-small FILE")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "dump":
		err = dump(os.Args[2])
	case "write":
		err = write(os.Args[2], richSample())
	case "write-small":
		err = write(os.Args[2], smallSample())
	default:
		err = fmt.Errorf("unknown mode %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
