package shapes

import "example.com/gocover/units"

func Area(w, h int) int {
	if w < 0 || h < 0 {
		return 0
	}
	return w * h
}

func Perimeter(w, h int) int {
	return units.Double(w + h)
}
