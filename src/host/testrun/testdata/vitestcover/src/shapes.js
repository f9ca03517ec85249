export function area(w, h) {
  if (w < 0 || h < 0) {
    return 0;
  }
  return w * h;
}

export function perimeter(w, h) {
  return 2 * (w + h);
}
