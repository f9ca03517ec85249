package calc

import (
	"strings"
	"testing"
)

func TestAdd(t *testing.T) {}

func TestFails(t *testing.T) { t.Fatal("wrong sum") }

func TestSkipped(t *testing.T) { t.Skip("not here") }

func TestParse(t *testing.T) {
	t.Run("empty input", func(t *testing.T) {
		t.Run("deeper", func(t *testing.T) {})
	})
	t.Run("bad", func(t *testing.T) { t.Error("bad input") })
}

func TestChatty(t *testing.T) {
	line := strings.Repeat("x", 99) + "\n"
	for i := 0; i < 1000; i++ {
		t.Log(line)
	}
	t.Log("LAST LINE")
}
