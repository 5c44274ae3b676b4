/*
 * Draws the tray's icons and button images with QPainter at run time instead of loading them from
 * files. Each picture function paints on a transparent square canvas, with coordinates scaled by
 * its size. FromSizes gathers one pixmap per common icon size into a QIcon, so the platform can
 * pick the closest. The error icon is the normal picture with a badge painted over it.
 */
#include "agent/app/tray/TTrayArt.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace nxr::app {
namespace {

// The transparent fill is needed because a new QPixmap's content is undefined.
QPixmap Canvas(int size) {
  QPixmap p(size, size);
  p.fill(Qt::transparent);
  return p;
}

// A disc with a downward arrow into a tray: the agent at work on updates.
QPixmap TrayPicture(int size, const QColor& disc) {
  QPixmap p = Canvas(size);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  // Every coordinate is a fraction of the side, so one shape serves every size. At size 32 the
  // disc's outline is 2 pixels wide.
  const qreal s = size;
  g.setPen(QPen(disc.darker(150), s / 16));
  g.setBrush(disc);
  g.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
  g.setPen(Qt::NoPen);
  g.setBrush(Qt::white);
  QPainterPath arrow;
  arrow.moveTo(s * 0.42, s * 0.18);
  arrow.lineTo(s * 0.58, s * 0.18);
  arrow.lineTo(s * 0.58, s * 0.46);
  arrow.lineTo(s * 0.72, s * 0.46);
  arrow.lineTo(s * 0.50, s * 0.68);
  arrow.lineTo(s * 0.28, s * 0.46);
  arrow.lineTo(s * 0.42, s * 0.46);
  arrow.closeSubpath();
  g.drawPath(arrow);
  g.drawRect(QRectF(s * 0.26, s * 0.74, s * 0.48, s * 0.08));
  return p;
}

QPixmap ErrorPicture(int size) {
  QPixmap p = TrayPicture(size, QColor(0x00, 0x80, 0x80));
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // A red badge with an exclamation mark in the lower right corner.
  g.setPen(QPen(Qt::white, s / 20));
  g.setBrush(QColor(0xD0, 0x20, 0x20));
  g.drawEllipse(QRectF(s * 0.46, s * 0.46, s * 0.52, s * 0.52));
  g.setPen(Qt::NoPen);
  g.setBrush(Qt::white);
  g.drawRect(QRectF(s * 0.685, s * 0.55, s * 0.07, s * 0.22));
  g.drawEllipse(QRectF(s * 0.68, s * 0.81, s * 0.08, s * 0.08));
  return p;
}

QIcon FromSizes(QPixmap (*draw)(int)) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(draw(size));
  return icon;
}

QPixmap NormalPicture(int size) { return TrayPicture(size, QColor(0x00, 0x80, 0x80)); }

QPixmap StartPicture(int size) {
  QPixmap p = Canvas(size);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  g.setPen(Qt::NoPen);
  g.setBrush(QColor(0x1E, 0x90, 0x3C));
  QPainterPath t;
  t.moveTo(s * 0.22, s * 0.12);
  t.lineTo(s * 0.86, s * 0.5);
  t.lineTo(s * 0.22, s * 0.88);
  t.closeSubpath();
  g.drawPath(t);
  return p;
}

QPixmap StopPicture(int size) {
  QPixmap p = Canvas(size);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  g.setPen(Qt::NoPen);
  g.setBrush(QColor(0xC0, 0x30, 0x30));
  g.drawRoundedRect(QRectF(s * 0.18, s * 0.18, s * 0.64, s * 0.64), s * 0.08, s * 0.08);
  return p;
}

QPixmap ExitPicture(int size) {
  QPixmap p = Canvas(size);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // A power symbol: an open ring with a bar through its gap.
  g.setPen(QPen(QColor(0x40, 0x40, 0x40), s * 0.12, Qt::SolidLine, Qt::RoundCap));
  g.setBrush(Qt::NoBrush);
  // Qt angles count in sixteenths of a degree. The arc starts at 120 degrees and sweeps 300, which
  // leaves a 60-degree gap at the top for the bar.
  g.drawArc(QRectF(s * 0.16, s * 0.2, s * 0.68, s * 0.68), 120 * 16, 300 * 16);
  g.drawLine(QPointF(s * 0.5, s * 0.1), QPointF(s * 0.5, s * 0.5));
  return p;
}

}  // namespace

// Any index other than 1 gives the normal icon.
QIcon TrayIcon(int index) { return FromSizes(index == 1 ? ErrorPicture : NormalPicture); }
QIcon StartImage() { return FromSizes(StartPicture); }
QIcon StopImage() { return FromSizes(StopPicture); }
QIcon ExitImage() { return FromSizes(ExitPicture); }

}  // namespace nxr::app
